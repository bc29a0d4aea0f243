#pragma once

#include <QString>
#include <QStringList>

class QCoreApplication;

// The desktop texts (the tray icon's tooltip, balloon and menu, the About window, the boxes) are
// written in Chinese and go through Qt's translation functions; the program carries its
// translations as resources, :/translations/padx42_<language>.qm, built from translations/*.ts.

// Which translation to load for the signer's languages, best first (QLocale::uiLanguages(),
// e.g. "de-DE"), given the languages there are translations for (e.g. "en"). Empty: none, the
// texts stay as written; so for Chinese and the C/POSIX locale. A language without a translation
// of its own gives way to the next one; when none is left, English.
QString desktopTranslation(const QStringList &uiLanguages, const QStringList &available);

// Installs the translation for this process's locale, if it needs one. Called once, on the main
// thread, before any desktop text is made.
void installDesktopTranslation(QCoreApplication &app);

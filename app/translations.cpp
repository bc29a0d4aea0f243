/*
 * Picks one translation out of the program's resources by the locale's language list and installs
 * it in the application; an empty choice leaves the texts as written.
 */
#include "app/translations.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocale>
#include <QTranslator>

namespace {
const QString kFallback = QStringLiteral("en");
const QString kDirectory = QStringLiteral(":/translations");
} // namespace

QString desktopTranslation(const QStringList &uiLanguages, const QStringList &available)
{
    for (QString language : uiLanguages) {
        language.replace(QLatin1Char('-'), QLatin1Char('_'));
        const QString base = language.section(QLatin1Char('_'), 0, 0).toLower();
        // Tested before the available list, so the search ends here: zh-CN followed by en gives no
        // translation, not English.
        if (language == QLatin1String("C") || language == QLatin1String("POSIX") ||
            base == QLatin1String("zh"))
            return QString();
        if (available.contains(language))
            return language;
        // "de-DE" is tried as "de_DE" first, then as "de".
        if (available.contains(base))
            return base;
    }
    return available.contains(kFallback) ? kFallback : QString();
}

void installDesktopTranslation(QCoreApplication &app)
{
    QStringList available;
    // For "padx42_en.qm", 12 characters less 7 and 3 leaves the 2 of "en".
    for (const QString &file : QDir(kDirectory).entryList({QStringLiteral("padx42_*.qm")}))
        available << file.mid(7, file.size() - 7 - 3); // padx42_<language>.qm
    const QString language = desktopTranslation(QLocale().uiLanguages(), available);
    if (language.isEmpty())
        return;
    // Installing does not pass ownership, so the application is made the parent.
    auto *translator = new QTranslator(&app);
    if (translator->load(QStringLiteral("%1/padx42_%2.qm").arg(kDirectory, language)))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
}

/*
 * Checks the choice of a desktop translation, then the installed texts themselves, and the two
 * decisions about the tray icon. The choice and the tray rows are plain calls with values from a
 * table. The text tests instead change state shared by the whole process, the default locale and
 * the application's translators, so installFor clears the old translators before each install and
 * cleanup resets both after each row. Replies to the page are compared under several locales
 * against copies taken with no translator installed.
 */
#include "app/translations.h"
#include "app/trayhosts.h"
#include "web/protocol.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>
#include <QtTest>

Q_DECLARE_METATYPE(TrayKind)

// Which translation a signer's languages get, the English one the program carries, that the
// replies to the page stay as they are whatever the language, and which kind the tray icon takes.
class TestTranslations : public QObject
{
    Q_OBJECT

    // What the texts read after installDesktopTranslation under the locale.
    static QString translated(const char *context, const char *source)
    {
        return QCoreApplication::translate(context, source);
    }
    // The order matters: a translator left from the previous locale would still answer for texts
    // the new one lacks, and the default locale has to be set by the time the install runs.
    void installFor(const QLocale &locale)
    {
        removeTranslators();
        QLocale::setDefault(locale);
        installDesktopTranslation(*QCoreApplication::instance());
    }
    // Finds the translators as children of the application object, so it depends on
    // installDesktopTranslation giving them that parent. One with another parent would stay
    // installed and leak into the next case.
    static void removeTranslators()
    {
        for (QTranslator *t : QCoreApplication::instance()->findChildren<QTranslator *>()) {
            QCoreApplication::removeTranslator(t);
            delete t;
        }
    }

private slots:
    // Qt Test runs this after each row, also after a failed one, so a locale set in the middle of
    // a loop does not reach the next row.
    void cleanup()
    {
        removeTranslators();
        QLocale::setDefault(QLocale::c());
    }

    // uiLanguages is in order of preference, written with hyphens as QLocale::uiLanguages gives
    // them. An empty expected name means that no translation is loaded and the source texts, which
    // are mostly Chinese, show as written.
    void languageChosen_data()
    {
        QTest::addColumn<QStringList>("uiLanguages");
        QTest::addColumn<QStringList>("available");
        QTest::addColumn<QString>("expected");
        const QStringList en{QStringLiteral("en")};
        const QStringList enDe{QStringLiteral("en"), QStringLiteral("de")};
        QTest::addRow("Chinese: the texts as written")
            << QStringList{QStringLiteral("zh-CN")} << en << QString();
        QTest::addRow("Chinese of Taiwan too")
            << QStringList{QStringLiteral("zh-TW")} << en << QString();
        QTest::addRow("the C locale: as written")
            << QStringList{QStringLiteral("C")} << en << QString();
        QTest::addRow("POSIX: as written")
            << QStringList{QStringLiteral("POSIX")} << en << QString();
        QTest::addRow("English of the US: English")
            << QStringList{QStringLiteral("en-US"), QStringLiteral("en")} << en
            << QStringLiteral("en");
        // English is the fallback for a language that has neither a translation nor the source
        // texts.
        QTest::addRow("German without a German translation: English")
            << QStringList{QStringLiteral("de-DE")} << en << QStringLiteral("en");
        QTest::addRow("German with one: German")
            << QStringList{QStringLiteral("de-DE")} << enDe << QStringLiteral("de");
        // The wanted "pt-BR" has a hyphen and the available "pt_BR" an underscore, so the two
        // spellings must be matched. The country's translation wins over plain "pt", which is
        // there too.
        QTest::addRow("a translation for the country: that one")
            << QStringList{QStringLiteral("pt-BR")}
            << QStringList{QStringLiteral("en"), QStringLiteral("pt_BR"), QStringLiteral("pt")}
            << QStringLiteral("pt_BR");
        // French has no match, so the search goes on to German before it falls back to English,
        // although "en" comes first among the available ones.
        QTest::addRow("French first, then German: German")
            << QStringList{QStringLiteral("fr-FR"), QStringLiteral("de")} << enDe
            << QStringLiteral("de");
        // Chinese counts as a match without any file: the search ends there with an empty name and
        // does not reach the English fallback.
        QTest::addRow("French first, then Chinese: Chinese, as written")
            << QStringList{QStringLiteral("fr-FR"), QStringLiteral("zh-CN")} << en << QString();
        // The fallback also depends on the list: without "en" in it the result is empty, not the
        // name of a translation that does not exist.
        QTest::addRow("no translations at all: as written")
            << QStringList{QStringLiteral("de-DE")} << QStringList() << QString();
    }
    void languageChosen()
    {
        QFETCH(QStringList, uiLanguages);
        QFETCH(QStringList, available);
        QFETCH(QString, expected);
        QCOMPARE(desktopTranslation(uiLanguages, available), expected);
    }

    // Every desktop text of the program, in its context, and what the English translation makes
    // of it. The About window's texts are English already.
    void englishTexts_data()
    {
        QTest::addColumn<QByteArray>("context");
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QString>("english");
        // The context is part of the key: a text moved to another class needs its row changed too.
        // The source is also in the row's name, so a failure tells which text it was.
        const auto row = [](const char *context, const char *source, const char *english) {
            QTest::addRow("%s: %s", context, source)
                << QByteArray(context) << QByteArray(source) << QString::fromUtf8(english);
        };
        // Where source and English are the same, the row passes with or without an entry in the
        // translation, because translate() returns the source when it finds none.
        row("QObject", "PADX 42", "PADX 42");
        row("QObject", "关于...", "About...");
        row("QObject", "退出", "Exit");
        row("QObject", "server-42", "server-42");
        row("QObject", "欢迎使用此程序", "Welcome to this program");
        row("About", "Form", "Form");
        row("About", "PADX42 SERVER", "PADX42 SERVER");
        row("ChatServer", "重复连接！", "Already connected!");
        row("ChatServer", "已有网页连接,请刷新网页！",
            "A web page is connected already. Please reload the page!");
        row("ChatServer", "提示", "Notice");
        row("ChatServer", "设备打开失败！", "The signature pad could not be opened!");
    }
    void englishTexts()
    {
        QFETCH(QByteArray, context);
        QFETCH(QByteArray, source);
        QFETCH(QString, english);
        const QString written = QString::fromUtf8(source);
        // German and French expect English here, which holds as long as the program carries no
        // translation for them. Adding one means taking its locale out of this loop.
        for (const char *locale : {"en_US", "de_DE", "fr_FR"}) {
            installFor(QLocale(QLatin1String(locale)));
            QCOMPARE(translated(context, source), english);
        }
        // Runs after the English installs above, so a translator that was not removed would show
        // up here as English text.
        for (const QLocale &locale : {QLocale::c(), QLocale(QStringLiteral("zh_CN"))}) {
            installFor(locale);
            QCOMPARE(translated(context, source), written);
        }
    }

    // The page's replies are no desktop text: the same in every language.
    void repliesToThePageNeverChange()
    {
        // Taken before the first installFor of this test and after the cleanup of the previous
        // one, so no translator is installed and these are the untranslated replies.
        const QStringList before{eventReply(PadEvent(0)), eventReply(PadEvent(1)),    eventReply(PadEvent(2)),
                                 eventReply(PadEvent(3)), closeSignReply(), imageReply("QUJD")};
        for (const char *locale : {"en_US", "de_DE", "zh_CN"}) {
            installFor(QLocale(QLatin1String(locale)));
            const QStringList now{eventReply(PadEvent(0)), eventReply(PadEvent(1)),    eventReply(PadEvent(2)),
                                  eventReply(PadEvent(3)), closeSignReply(), imageReply("QUJD")};
            QCOMPARE(now, before);
        }
    }

    // current is the kind in use before the hosts changed. The choice depends on it only when
    // neither host is there.
    void trayKind_data()
    {
        QTest::addColumn<bool>("watcher");
        QTest::addColumn<bool>("xembed");
        QTest::addColumn<TrayKind>("current");
        QTest::addColumn<TrayKind>("expected");
        const TrayKind none = TrayKind::None, x = TrayKind::XEmbed,
                       sni = TrayKind::StatusNotifierItem;
        QTest::addRow("no host: no icon") << false << false << none << none;
        QTest::addRow("a watcher: an item") << true << false << none << sni;
        QTest::addRow("both: an item") << true << true << none << sni;
        QTest::addRow("an XEmbed tray only: XEmbed") << false << true << none << x;
        QTest::addRow("a watcher after the XEmbed tray: an item") << true << true << x << sni;
        // With no host left the kind stays as it was and does not fall back to None. Only a start
        // from None with no host gives None, as in the first row.
        QTest::addRow("the XEmbed tray goes: Qt docks again when it comes")
            << false << false << x << x;
        QTest::addRow("the watcher goes: Qt registers again when it comes")
            << false << false << sni << sni;
        // A switch needs another host to go to: with watcher false and xembed true, the item
        // becomes an XEmbed icon.
        QTest::addRow("the watcher goes, an XEmbed tray stays: back to XEmbed")
            << false << true << sni << x;
        QTest::addRow("the watcher comes back beside the XEmbed tray: the item again")
            << true << true << x << sni;
        // Unlike the row before, xembed is false here: the watcher alone is enough to leave
        // XEmbed.
        QTest::addRow("the XEmbed tray goes, a watcher is there: the item")
            << true << false << x << sni;
    }
    void trayKind()
    {
        QFETCH(bool, watcher);
        QFETCH(bool, xembed);
        QFETCH(TrayKind, current);
        QFETCH(TrayKind, expected);
        QCOMPARE(chooseTrayKind(watcher, xembed, current), expected);
    }

    // Whether a host shows the icon: an item needs a watcher with a host (KDE's kded keeps a
    // watcher with plasmashell gone), an XEmbed icon the X tray.
    void trayShown_data()
    {
        QTest::addColumn<TrayKind>("kind");
        QTest::addColumn<bool>("watcher");
        QTest::addColumn<bool>("host");
        QTest::addColumn<bool>("xembed");
        QTest::addColumn<bool>("expected");
        const TrayKind none = TrayKind::None, x = TrayKind::XEmbed,
                       sni = TrayKind::StatusNotifierItem;
        QTest::addRow("an item, a watcher with a host") << sni << true << true << false << true;
        QTest::addRow("an item, a watcher without a host") << sni << true << false << true << false;
        // The host flag is true but there is no watcher, so it must not count. The X tray, also
        // there, does not help an item either.
        QTest::addRow("an item, no watcher (a stale host)") << sni << false << true << true << false;
        QTest::addRow("XEmbed, the X tray there") << x << false << false << true << true;
        // The reverse case: a watcher with a host does nothing for an icon of the XEmbed kind.
        QTest::addRow("XEmbed, the X tray gone, a watcher there") << x << true << true << false
                                                                  << false;
        QTest::addRow("no icon, every host there") << none << true << true << true << false;
    }
    void trayShown()
    {
        QFETCH(TrayKind, kind);
        QFETCH(bool, watcher);
        QFETCH(bool, host);
        QFETCH(bool, xembed);
        QFETCH(bool, expected);
        QCOMPARE(trayIconShown(kind, watcher, host, xembed), expected);
    }
};

// A core application is enough, since the tray decisions get their hosts as plain flags and no
// icon is created.
QTEST_GUILESS_MAIN(TestTranslations)
#include "tst_translations.moc"

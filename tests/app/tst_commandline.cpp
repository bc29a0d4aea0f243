// The service's command line: --config FILE, the file read instead of /etc/padx42/padx42.conf.
#include "app/commandline.h"

#include <QDir>
#include <QtTest>

// Each _data slot fills a table and Qt Test runs the slot of the same name once for each row, so a
// new case needs only a new row. The action travels as an int, which a column can hold without the
// enum being declared a metatype.
class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void configFile_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("config");
        const QString file = QStringLiteral("/srv/dev/padx42.conf");
        // Built from the directory the test is run in, so the row for a relative path holds
        // wherever that is: started in /tmp, it expects /tmp/dev.conf.
        const QString relative = QDir::current().absoluteFilePath(QStringLiteral("dev.conf"));
        const auto args = [](std::initializer_list<const char *> list) {
            QStringList out;
            for (const char *a : list)
                out << QString::fromUtf8(a);
            return out;
        };
        QTest::addRow("none given") << args({"--check"}) << int(CommandLine::Check) << QString();
        QTest::addRow("--config FILE, the service")
            << args({"--config", "/srv/dev/padx42.conf"}) << int(CommandLine::Run) << file;
        QTest::addRow("--config=FILE") << args({"--config=/srv/dev/padx42.conf", "--check"})
                                       << int(CommandLine::Check) << file;
        QTest::addRow("after the action")
            << args({"--browser-policy", "--config", "/srv/dev/padx42.conf"})
            << int(CommandLine::PrintPolicy) << file;
        QTest::addRow("beside Qt's options")
            << args({"-platform", "offscreen", "--config", "/srv/dev/padx42.conf"})
            << int(CommandLine::Run) << file;
        QTest::addRow("a relative path, made absolute")
            << args({"--config", "dev.conf", "--check", "--json"}) << int(CommandLine::Check)
            << relative;
        // The two spellings are mixed on purpose of the row: the last path wins across both forms,
        // not only among repeats of one.
        QTest::addRow("the last one given wins")
            << args({"--config", "/other.conf", "--config=/srv/dev/padx42.conf"})
            << int(CommandLine::Run) << file;
        // The file is taken whole, even when it looks like an option.
        QTest::addRow("a file named like an option")
            << args({"--config", "/srv/--check"}) << int(CommandLine::Run)
            << QStringLiteral("/srv/--check");
        // With nothing after it, --config has no file to take. The --check before it does not
        // rescue the line: the error replaces the action already seen.
        QTest::addRow("no file: an error") << args({"--check", "--config"})
                                           << int(CommandLine::Error) << QString();
        QTest::addRow("an empty file: an error")
            << args({"--config=", "--check"}) << int(CommandLine::Error) << QString();
    }
    void configFile()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, action);
        QFETCH(QString, config);
        const CommandLine line = parseCommandLine(arguments);
        QCOMPARE(int(line.action), action);
        // QString compares null and empty as equal, so the rows that expect QString() ask only
        // that no path is left, whichever of the two it is.
        QCOMPARE(line.configPath, config);
        if (action == CommandLine::Error)
            QVERIFY2(line.error.contains(QLatin1String("--config FILE")), qPrintable(line.error));
    }

    // The file the service and its commands are handed: the option's over the environment's,
    // the environment's over the administrator's file.
    void fileRead_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("environment"); // PADX42_CONFIG's value
        QTest::addColumn<QString>("read");
        const QString etc = QStringLiteral("/etc/padx42/padx42.conf");
        const QString option = QStringLiteral("/srv/dev/padx42.conf");
        const QString fromEnvironment = QStringLiteral("/tmp/test/padx42.conf");
        const QStringList given{QStringLiteral("--config"), option, QStringLiteral("--check")};
        const QStringList none{QStringLiteral("--check")};
        QTest::addRow("neither: the administrator's file") << none << QString() << etc;
        QTest::addRow("the environment's alone") << none << fromEnvironment << fromEnvironment;
        QTest::addRow("the option's alone") << given << QString() << option;
        QTest::addRow("the option's over the environment's") << given << fromEnvironment << option;
        QTest::addRow("an empty variable is none")
            << QStringList{QStringLiteral("--browser-policy")} << QString(QLatin1String("")) << etc;
    }
    void fileRead()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, environment);
        QFETCH(QString, read);
        // The variable's value is handed in as an argument, so the rows can try any environment
        // without changing that of the test process.
        QCOMPARE(serviceConfigFile(parseCommandLine(arguments), environment), read);
    }

    void helpNamesTheOption()
    {
        QVERIFY(usageText().contains(QLatin1String("--config FILE")));
        QVERIFY(usageText().contains(QLatin1String("PADX42_CONFIG")));
    }
};

// The guiless main makes a QCoreApplication, so no display is needed. The .moc file has to be
// included below because the Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"

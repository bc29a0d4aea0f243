// The keeper's log lines: each begins with its priority as systemd's journal reads it from a
// service's stderr, "<3>" for an error to "<7>" for debug.
#include "portd/log.h"

#include <QtTest>

#include <string>

class TestLog : public QObject
{
    Q_OBJECT

private slots:
    void eachPriorityItsPrefix_data()
    {
        QTest::addColumn<int>("priority");
        QTest::addColumn<QString>("prefix");
        // The numbers of syslog(3), which the journal keeps as PRIORITY=.
        QTest::addRow("an error at 3") << int(Priority::Err) << "<3>";
        QTest::addRow("a warning at 4") << int(Priority::Warning) << "<4>";
        QTest::addRow("a notice at 5") << int(Priority::Notice) << "<5>";
        QTest::addRow("information at 6") << int(Priority::Info) << "<6>";
        QTest::addRow("debug at 7") << int(Priority::Debug) << "<7>";
    }
    void eachPriorityItsPrefix()
    {
        QFETCH(int, priority);
        QFETCH(QString, prefix);
        QCOMPARE(QString::fromLatin1(priorityPrefix(Priority(priority))), prefix);
        const std::string line = logLineText(Priority(priority),
                                             "passed a connection of user %u to the service of "
                                             "pid %d",
                                             4242u, 17);
        QCOMPARE(QString::fromStdString(line),
                 prefix + "passed a connection of user 4242 to the service of pid 17\n");
    }

    // One line whatever the text's length: the prefix once, at the start, and the newline once,
    // at the end.
    void longTextsWhole_data()
    {
        QTest::addColumn<int>("length");
        QTest::addRow("empty") << 0;
        QTest::addRow("one character") << 1;
        QTest::addRow("beyond a kilobyte") << 1500;
        QTest::addRow("beyond the stdio buffer") << 9000;
    }
    void longTextsWhole()
    {
        QFETCH(int, length);
        const std::string text(size_t(length), 'x');
        const std::string line = logLineText(Priority::Info, "%s", text.c_str());
        QCOMPARE(line, "<6>" + text + "\n");
    }
};

QTEST_GUILESS_MAIN(TestLog)
#include "tst_log.moc"

/*
 * Checks the limits on what page messages can write to the log, first on made-up times and then on
 * the real clock. RequestUrlLog and RepeatedLines are handed the time with the call, so table rows
 * can step through 999 ms or 1000 ms exactly without waiting. The text they return is gathered in
 * order and compared with the full list expected, so an extra, missing or misplaced line fails.
 * The last two tests drive PageLog, which takes no time from its caller, and read what was logged
 * through LogCapture; there the event loop has to run for a summary to come by itself.
 */
#include "tests/common/logcapture.h"
#include "web/pagelog.h"

#include <QtTest>

namespace {
using Event = QPair<int, qint64>; // connection (1, 2, ...; negative: it closes), time in ms
const QString kUrl = QStringLiteral("ws://127.0.0.1:12349/v2?page=checkout");
const QString kQuoted = QStringLiteral("\"ws://127.0.0.1:12349/v2?page=checkout\"");

// count messages of connection, from startMs, one every stepMs.
QVector<Event> burst(int connection, qint64 startMs, int count, qint64 stepMs)
{
    // The first event falls on startMs itself and the last on startMs + (count - 1) * stepMs:
    // burst(1, 0, 100, 10) covers 0 to 990 ms, still inside the first second.
    QVector<Event> events;
    for (int i = 0; i < count; ++i)
        events << Event{connection, startMs + i * stepMs};
    return events;
}

// The wording is compared whole, so it has to match the log's text to the letter. The line written
// at closing ends differently and is spelled out in its own row.
QString leftOut(int n)
{
    return QStringLiteral(" (%1 messages of this connection left out since the line before)")
        .arg(n);
}
} // namespace

// What a page's messages may write to the log: its request URL once, cut, then at most once a
// second with a count; the lines it can make the service repeat, once a second with a count.
class TestPageLog : public QObject
{
    Q_OBJECT

private slots:
    void quoted_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("line");
        const QString base = QStringLiteral("ws://127.0.0.1:12349/?");
        QTest::addRow("a short URL, as the server always wrote it") << kUrl << kQuoted;
        // Padded to exactly 256 bytes; the text is plain ASCII, so characters and bytes count the
        // same here.
        const QString at256 = base + QString(256 - base.size(), QLatin1Char('a'));
        QTest::addRow("256 bytes: whole") << at256 << '"' + at256 + '"';
        QTest::addRow("257 bytes: cut after 256")
            << at256 + 'b' << '"' + at256 + "\"... (cut: 257 bytes in all)";
        const QString long7000 = base + QString(7000 - base.size(), QLatin1Char('x'));
        QTest::addRow("7,000 bytes: cut after 256")
            << long7000 << '"' + long7000.left(256) + "\"... (cut: 7000 bytes in all)";
        // 255 bytes, so the two UTF-8 bytes of the é that follows fall on either side of the
        // limit. Cutting at 256 would leave half a character; the cut goes back to 255 instead.
        // The total still counts everything: 255 + 2 + 2 = 259.
        const QString before = base + QString(255 - base.size(), QLatin1Char('a'));
        QTest::addRow("a character across byte 256 is left out whole")
            << before + QStringLiteral("\u00e9tc")
            << '"' + before + "\"... (cut: 259 bytes in all)";
        QTest::addRow("quotes and backslashes escaped as qDebug does")
            << QStringLiteral("ws://h/\"a\\b") << QStringLiteral("\"ws://h/\\\"a\\\\b\"");
    }
    void quoted()
    {
        QFETCH(QString, url);
        QFETCH(QString, line);
        QCOMPARE(RequestUrlLog::quoted(url), line);
        // 40 bytes leave room for the two quotes and the cut note: with 7000 in it the note takes
        // 28 bytes, so that line comes to 286 of the 296 allowed.
        QVERIFY(RequestUrlLog::quoted(url).toUtf8().size() <= 256 + 40);
    }

    void requestUrl_data()
    {
        QTest::addColumn<QVector<Event>>("events");
        QTest::addColumn<QStringList>("lines");
        QTest::addRow("one message: one line") << burst(1, 0, 1, 0) << QStringList{kQuoted};
        // The messages come at 0, 10, ... 990 ms. The one at 0 is written, the other 99 are
        // counted, and the one at 1000 ms is written with that count.
        QTest::addRow("100 in the first second: one line; the next one tells 99 left out")
            << burst(1, 0, 100, 10) + burst(1, 1000, 1, 0)
            << QStringList{kQuoted, kQuoted + leftOut(99)};
        QTest::addRow("one a second: each written, none left out")
            << burst(1, 0, 3, 1000) << QStringList{kQuoted, kQuoted, kQuoted};
        QTest::addRow("999 ms after: still within the second")
            << burst(1, 0, 2, 999) << QStringList{kQuoted};
        QTest::addRow("two connections: each its own first line")
            << burst(1, 0, 5, 1) + burst(2, 5, 5, 1) << QStringList{kQuoted, kQuoted};
        QTest::addRow("closing tells what was left out")
            << burst(1, 0, 7, 1) + QVector<Event>{{-1, 20}}
            << QStringList{kQuoted,
                           kQuoted + QStringLiteral(" (6 messages of this connection left out "
                                                    "since the line before; it has closed)")};
        QTest::addRow("closing with nothing left out writes nothing")
            << burst(1, 0, 1, 1) + QVector<Event>{{-1, 20}} << QStringList{kQuoted};
        // The new message comes at 3 ms, well within a second of the first, and is still written:
        // closing must drop what was held for the address, or a reused one would inherit the old
        // connection's silence.
        QTest::addRow("a connection closed and a new one at the same address: a first line")
            << burst(1, 0, 1, 1) + QVector<Event>{{-1, 2}} + burst(1, 3, 1, 1)
            << QStringList{kQuoted, kQuoted};
    }
    void requestUrl()
    {
        QFETCH(QVector<Event>, events);
        QFETCH(QStringList, lines);
        RequestUrlLog log;
        QStringList written;
        for (const Event &e : events) {
            // The number merely serves as a distinct address and is not read through. qAbs gives
            // the closing event -1 the same key as the messages of connection 1.
            const void *key = reinterpret_cast<const void *>(quintptr(qAbs(e.first)));
            const QString line =
                e.first < 0 ? log.forget(key, kUrl) : log.message(key, kUrl, e.second);
            // A null string means there is nothing to write for this event.
            if (!line.isNull())
                written << line;
        }
        QCOMPARE(written, lines);
    }

    // The flood of the report: 20,000 messages in 2 s on a 7,000-character URL wrote 140.5 MB.
    void floodIsBounded()
    {
        RequestUrlLog log;
        // 22 characters and 6978 more make 7000.
        const QString url = QStringLiteral("ws://127.0.0.1:12349/?") + QString(6978, 'x');
        qint64 bytes = 0;
        int lines = 0;
        for (int i = 0; i < 20000; ++i) {
            const QString line = log.message(&log, url, i / 10); // 10 a millisecond
            if (!line.isNull()) {
                ++lines;
                bytes += line.toUtf8().size() + 1;
            }
        }
        QCOMPARE(lines, 2); // at 0 ms and at 1000 ms
        // A cut line of 286 bytes, a count of some 66 and the newline stay under 400.
        QVERIFY2(bytes <= 2 * 400, qPrintable(QString::number(bytes)));
        // The line at 1000 ms is for message 10000; messages 10001 to 19999 came after it, which
        // makes 9999 left to tell at closing.
        QCOMPARE(log.forget(&log, url).count(QStringLiteral("9999 messages")), 1);
        QCOMPARE(log.connections(), 0);
    }

    void repeatedLines_data()
    {
        QTest::addColumn<QVector<qint64>>("times"); // of "open failed"
        QTest::addColumn<qint64>("dueAt");          // then due() is asked
        QTest::addColumn<QStringList>("lines");
        const QString line = QStringLiteral("open failed");
        // Two a millisecond, from 0 to 499 ms.
        QVector<qint64> thousand;
        for (int i = 0; i < 1000; ++i)
            thousand << i / 2;
        QTest::addRow("once: word for word, nothing due")
            << QVector<qint64>{0} << qint64(5000) << QStringList{line};
        QTest::addRow("1,000 in half a second: the first, then one line with 999")
            << thousand << qint64(1000)
            << QStringList{line, line + " (repeated 999 more times within a second)"};
        QTest::addRow("not yet due at 999 ms")
            << QVector<qint64>{0, 1, 2} << qint64(999) << QStringList{line};
        // The call at 1500 ms gives two lines, the overdue summary and then the line itself, which
        // starts a new second. That one is not over at 1600 ms, so due() adds nothing.
        QTest::addRow("a repeat after the second: the summary, then the line again")
            << QVector<qint64>{0, 10, 1500} << qint64(1600)
            << QStringList{line, line + " (repeated 1 more times within a second)", line};
        QTest::addRow("after the summary, the next one is word for word")
            << QVector<qint64>{0, 10} << qint64(1000)
            << QStringList{line, line + " (repeated 1 more times within a second)"};
    }
    void repeatedLines()
    {
        QFETCH(QVector<qint64>, times);
        QFETCH(qint64, dueAt);
        QFETCH(QStringList, lines);
        RepeatedLines log;
        QStringList written;
        // One call can give no line, one or two, hence a list that is appended whole.
        for (qint64 t : times)
            written << log.line(QStringLiteral("open failed"), t);
        written << log.due(dueAt);
        QCOMPARE(written, lines);
        // Holds when a full second has passed since the last repeat, as in the first row (5000 >=
        // 0 + 1000); sooner, a line may still be held. -1 stands for nothing to wait for.
        if (dueAt >= times.last() + 1000) {
            QCOMPARE(log.tracked(), 0); // nothing held once told
            QCOMPARE(log.nextDueMs(), qint64(-1));
            QCOMPARE(log.line(QStringLiteral("open failed"), dueAt),
                     QStringList{QStringLiteral("open failed")});
        }
    }

    void distinctLinesAreCountedApart()
    {
        RepeatedLines log;
        QStringList written;
        for (int i = 0; i < 10; ++i)
            written << log.line(QStringLiteral("ret = -1"), i)
                    << log.line(QStringLiteral("open failed"), i);
        QCOMPARE(written, (QStringList{"ret = -1", "open failed"}));
        QCOMPARE(log.nextDueMs(), qint64(1000));
        // Both lines first came at 0 ms and fall due together; the order expected here is not that
        // of arrival, as "ret = -1" was written first.
        QCOMPARE(log.due(1000), (QStringList{"open failed (repeated 9 more times within a second)",
                                             "ret = -1 (repeated 9 more times within a second)"}));
    }

    // Two lines repeated half a second apart, on the real clock: the summary of each comes by
    // itself once its own second is over, the later one after the first has been written.
    void eachSummaryComesInItsOwnSecond()
    {
        LogCapture log;
        PageLog pages;
        QElapsedTimer clock;
        clock.start();
        const QString first = QStringLiteral("open failed");
        const QString second = QStringLiteral("ret = -1");
        pages.repeatable(first);
        pages.repeatable(first);
        // Waiting this way keeps the event loop running while the first line's second goes on.
        QVERIFY(QTest::qWaitFor([&] { return clock.elapsed() >= 500; }, 2000));
        pages.repeatable(second);
        pages.repeatable(second);
        const QString firstSummary = first + " (repeated 1 more times within a second)";
        const QString secondSummary = second + " (repeated 1 more times within a second)";
        // Each is due a second after it was first written; a little more for a busy machine.
        QVERIFY(QTest::qWaitFor([&] { return log.contains(firstSummary); }, 1000 + 1500));
        // A busy machine may notice the first summary so late that the second one has rightly come
        // too, so its presence counts as an error just when the clock is still short of 1500 ms.
        QVERIFY2(!log.contains(secondSummary) || clock.elapsed() >= 1500,
                 qPrintable(log.lines().join('\n')));
        QVERIFY2(QTest::qWaitFor([&] { return log.contains(secondSummary); }, 1000 + 1500),
                 qPrintable(log.lines().join('\n')));
        QCOMPARE(log.lines(), (QStringList{first, second, firstSummary, secondSummary}));
    }

    // As the server uses it, on the real clock: a flood writes a line or two, and the summary of
    // repeats comes by itself once their second is over.
    void pageLogOnTheClock()
    {
        LogCapture log;
        PageLog pages;
        // Its address alone is used, as the key of the connection.
        int socket = 0;
        for (int i = 0; i < 20000; ++i) {
            pages.message(&socket, kUrl);
            pages.repeatable(QStringLiteral("open failed"));
        }
        // The bound is loose because the loop runs on the real clock: if it takes more than a
        // second, further lines become due while it is still going.
        QVERIFY2(log.count(kQuoted) >= 1 && log.lines().size() <= 6,
                 qPrintable(log.lines().join('\n')));
        // Nothing more is logged from here on, so the summary has to come from the event loop that
        // this wait runs.
        QTRY_VERIFY_WITH_TIMEOUT(
            log.lines().join('\n').contains(QLatin1String(" more times within a second)")), 3000);
        // Closing may add the count of messages left out, hence the slightly higher bound after
        // it.
        pages.closed(&socket, kUrl);
        QVERIFY(log.lines().size() <= 8);
    }
};

QTEST_MAIN(TestPageLog)
#include "tst_pagelog.moc"

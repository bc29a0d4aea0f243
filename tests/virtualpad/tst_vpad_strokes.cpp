// Stroke files: the reader, the committed signature, and playing strokes to hidapi.

#include "tests/virtualpad/hidtest.h"
#include "virtualpad/pacing.h"
#include "virtualpad/player.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>

namespace {

// Writes small stroke files, then either loads them and compares the samples or plays them to a
// plugged pad and compares what a hidapi reader gets. The playing tests open interface 1 before
// they play, wait until the host side is idle and then read the reports one by one. Each call here
// overwrites the same strokes.txt, so a returned path holds the text of the latest call. init()
// and cleanup() reset the pad around each row, so no device or report carries over.
QString writeFile(const QTemporaryDir &dir, const QString &text)
{
    const QString path = dir.filePath("strokes.txt");
    QFile f(path);
    // qFatal() is used because the QVERIFY macros return without a value, which a function
    // returning a string can't do.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    // The file is flushed and closed when f goes out of scope, before the caller gets to open the
    // path.
    f.write(text.toUtf8());
    return path;
}

} // namespace

class VpadStrokes : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

private slots:
    void init() { vpad::reset(); }
    void cleanup()
    {
        // The test's local device handle is already gone when this runs; hidapi is then shut down
        // before the pad beneath it is reset.
        hid_exit();
        vpad::reset();
    }

    void load_data()
    {
        QTest::addColumn<QString>("text");
        // Rejected (-1) and empty (0) are different results: a file without samples is valid.
        QTest::addColumn<int>("count"); // -1: rejected
        QTest::addColumn<QString>("error");
        QTest::addRow("plain") << "1 2 3\n4 5 6\n" << 2 << "";
        // The last line has no newline and must still count, as must a sample with a comment after
        // it.
        QTest::addRow("comments and blanks") << "# head\n\n1 2 3 # tail\n   \n4 5 6" << 2 << "";
        QTest::addRow("empty") << "" << 0 << "";
        QTest::addRow("limits") << "0 0 0\n65535 65535 65535\n" << 2 << "";
        // The error names the line at fault, counted from 1, and the good line before it does not
        // save the file.
        QTest::addRow("two numbers") << "1 2 3\n1 2\n" << -1 << ":2: expected";
        QTest::addRow("four numbers") << "1 2 3 4\n" << -1 << ":1: expected";
        QTest::addRow("words") << "a b c\n" << -1 << ":1: expected";
        QTest::addRow("negative") << "-1 0 0\n" << -1 << ":1: expected";
        // One above 65535 is refused rather than wrapped: 70000 cut to 16 bits would be 4464.
        QTest::addRow("too large") << "1 70000 0\n" << -1 << ":1: expected";
    }

    void load()
    {
        QFETCH(QString, text);
        QFETCH(int, count);
        QFETCH(QString, error);
        std::string why;
        const auto samples = vpad::loadStrokes(writeFile(dir, text).toStdString(), &why);
        QCOMPARE(samples ? int(samples->size()) : -1, count);
        QVERIFY2(QString::fromStdString(why).contains(error), why.c_str());
        // Holds for the "plain" row only. Its second line, 4 5 6, must give x 4 and pressure 6,
        // which fixes the order of the columns.
        if (count == 2 && text.startsWith("1 2 3")) {
            QCOMPARE((*samples)[1].x, uint16_t(4));
            QCOMPARE((*samples)[1].pressure, uint16_t(6));
        }
    }

    // The committed signature looks like one: a few pen-down strokes with pen-up gaps, inside
    // the drawable area, pressure within range and changing smoothly, the pen moving in small
    // steps at 200 reports/s.
    void committedSignature()
    {
        std::string why;
        const auto samples = vpad::loadStrokes(VPAD_SIGNATURE, &why);
        QVERIFY2(samples, why.c_str());
        QVERIFY(samples->size() >= 400); // two seconds or more at 200 reports/s
        // At most 20 seconds at 200 reports/s, or 4000 samples.
        QVERIFY(samples->size() <= 200 * 20);
        // down remembers the sample before, so a stroke is counted where pressure rises from 0 and
        // a gap where it falls back to 0. Pressures 0, 5, 9, 0, 7 make two strokes and one gap.
        int strokes = 0;
        bool down = false;
        int gaps = 0;
        for (size_t i = 0; i < samples->size(); ++i) {
            const vpad::PenSample &s = (*samples)[i];
            QVERIFY(s.x <= 10206);
            QVERIFY(s.y <= 6339);
            QVERIFY(s.pressure <= 1023);
            if (s.pressure > 0 && !down)
                ++strokes;
            if (s.pressure == 0 && down)
                ++gaps;
            // Steps are measured only between two pen-down samples: across a gap the pen may land
            // anywhere, and pressure starts afresh.
            if (i > 0 && s.pressure > 0 && (*samples)[i - 1].pressure > 0) {
                const vpad::PenSample &p = (*samples)[i - 1];
                QVERIFY2(std::abs(s.pressure - p.pressure) <= 200, qPrintable(QString::number(i)));
                QVERIFY2(std::abs(s.x - p.x) <= 300 && std::abs(s.y - p.y) <= 300,
                         qPrintable(QString::number(i)));
            }
            down = s.pressure > 0;
        }
        QVERIFY(strokes >= 3);
        // One gap fewer than strokes is allowed, for a file that ends with the pen still down.
        QVERIFY(gaps >= strokes - 1);
    }

    // Played strokes reach hidapi as pen reports, in file order.
    void playToHidapi()
    {
        const vpad::DeviceId id = vpad::plug();
        HidPtr dev = openInterface(id, 1);
        QVERIFY(dev);
        QString text = "# a short stroke\n";
        // Each line differs in all three values, with pressure going from 0 to 760, so a lost,
        // repeated or swapped report shows up at its index.
        for (int i = 0; i < 20; ++i)
            text += QString("%1 %2 %3\n").arg(100 + i).arg(2000 - i).arg(i * 40);
        QVERIFY(vpad::playStrokes(id, writeFile(dir, text).toStdString(), 1000));
        QVERIFY(vpad::waitForHostIdle(id, 1, 5000));
        for (int i = 0; i < 20; ++i) {
            const QByteArray r = readNow(dev.get());
            QCOMPARE(r, toBytes(vpad::penReport(static_cast<uint16_t>(100 + i),
                                                static_cast<uint16_t>(2000 - i),
                                                static_cast<uint16_t>(i * 40))));
        }
        // Nothing may follow the file's own 20 reports.
        QCOMPARE(readNow(dev.get()), QByteArray("<none>"));
    }

    // A report follows the one before by at least the period: a late report moves the rest of
    // the signature on instead of letting the overdue ones go at once.
    void paceAfterALateReport_data()
    {
        QTest::addColumn<int>("lateMs");
        QTest::addColumn<int>("dueInMs");
        QTest::addRow("sent on time: the next one period after the last due time") << 0 << 5;
        QTest::addRow("sent 1 ms late: the next 5 ms after that send") << 1 << 6;
        QTest::addRow("sent 150 ms late (a starved player): 5 ms after it, not at once")
            << 150 << 155;
    }
    void paceAfterALateReport()
    {
        QFETCH(int, lateMs);
        QFETCH(int, dueInMs);
        using namespace std::chrono;
        // A fixed moment in place of the clock makes the result exact. With a 5 ms period and a
        // report due at 100.000 s but sent at 100.150 s, the next is due at 100.155 s, so 155 ms
        // after the first due time.
        const vpad::detail::PaceClock::time_point due{seconds(100)};
        const auto next =
            vpad::detail::nextReportDue(due, due + milliseconds(lateMs), milliseconds(5));
        QCOMPARE(duration_cast<milliseconds>(next - due).count(), qint64(dueInMs));
    }

    // Played at 200 reports/s, 20 reports take at least their 19 periods however the machine
    // is loaded, and each reaches hidapi.
    void playKeepsThePace()
    {
        const vpad::DeviceId id = vpad::plug();
        HidPtr dev = openInterface(id, 1);
        QVERIFY(dev);
        QString text;
        for (int i = 0; i < 20; ++i)
            text += QString("%1 2000 500\n").arg(100 + i);
        // Started before the file is written; the extra time does no harm, because only a lower
        // bound is checked.
        QElapsedTimer timer;
        timer.start();
        QVERIFY(vpad::playStrokes(id, writeFile(dir, text).toStdString(), 200));
        // 20 reports have 19 gaps of 1000 / 200 = 5 ms between them, so 95 ms. There is no upper
        // limit, since a busy machine may take longer.
        QVERIFY2(timer.elapsed() >= 19 * 5, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(vpad::waitForHostIdle(id, 1, 5000));
        for (int i = 0; i < 20; ++i)
            QCOMPARE(readNow(dev.get()),
                     toBytes(vpad::penReport(static_cast<uint16_t>(100 + i), 2000, 500)));
    }

    void playFails_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addRow("missing file") << "missing";
        QTest::addRow("malformed file") << "malformed";
        QTest::addRow("no rate") << "rate";
        QTest::addRow("device unplugged") << "unplugged";
    }

    void playFails()
    {
        QFETCH(QString, how);
        const vpad::DeviceId id = vpad::plug();
        // The malformed file starts with a good line. That no report arrives shows the whole file
        // is read before the first sample is sent.
        QString path = writeFile(dir, how == "malformed" ? "1 2 3\n4 5\n" : "1 2 3\n4 5 6\n");
        if (how == "missing")
            path = dir.filePath("nothing-here.txt");
        if (how == "unplugged")
            vpad::unplug(id);
        // An unplugged pad has no interface to open, so that row checks the return value alone.
        HidPtr dev = how == "unplugged" ? nullptr : openInterface(id, 1);
        QVERIFY(!vpad::playStrokes(id, path.toStdString(), how == "rate" ? 0 : 1000));
        if (dev) { // nothing at all was sent
            QVERIFY(vpad::waitForHostIdle(id, 1, 5000));
            QCOMPARE(readNow(dev.get()), QByteArray("<none>"));
        }
    }
};

QTEST_GUILESS_MAIN(VpadStrokes)
#include "tst_vpad_strokes.moc"

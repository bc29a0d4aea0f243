// Pad recordings: the writer and the reader of the file with their bounds, refused files, and
// replaying a recording to hidapi byte for byte with its intervals, alone and by the control
// protocol's replay command.

#include "tests/virtualpad/hidtest.h"
#include "virtualpad/commands.h"
#include "virtualpad/recording.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <functional>
#include <thread>

#include <sys/stat.h>

using vpad::RecordedReport;
using Reports = std::vector<RecordedReport>;
// Recordings are built in memory by RecordingWriter, through recordingOf(), and then either parsed
// directly or written to a folder for the tests of loading and replaying. The refusal tests damage
// one valid recording in one place at a time and look for the message that names the damage. The
// replay tests open the pad through hidapi first, then compare what arrives there, or how many
// reports were taken, with the recording.
Q_DECLARE_METATYPE(std::function<std::string(std::string)>)

namespace {

using Mutation = std::function<std::string(std::string)>;

// The writer is used in its fixed order: begin, one add for each report, finish. The text is put
// together from what each call returns. value() throws when the writer refuses a report, so
// callers must stay within the bounds; recordings that break them are made by editing the text
// afterwards.
std::string recordingOf(const Reports &reports, const std::vector<std::string> &comments = {})
{
    vpad::RecordingWriter writer;
    std::string text = writer.begin(comments);
    for (const RecordedReport &r : reports)
        text += writer.add(r).value();
    return text + writer.finish();
}

std::vector<uint8_t> pen(uint16_t x, uint16_t y, uint16_t p)
{
    return vpad::penReport(x, y, p);
}

// A recording of four reports: two pen samples, a report of another ID, a full packet.
Reports sample()
{
    // A report of the largest size, with each byte different: 0xc0 for the first up to 0xff for
    // the 64th.
    std::vector<uint8_t> packet(64);
    for (size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<uint8_t>(0xc0 + i);
    return {
        {0, pen(100, 200, 300)}, {5012, pen(110, 210, 0)}, {0, {0x03, 0xff, 0x00}}, {2000, packet}};
}

// The text with its line `number` (from 1) replaced.
Mutation replaceLine(int number, const std::string &with)
{
    // Steps over number - 1 newlines to reach the start of the line, then replaces up to its
    // newline, which stays. Later lines so keep their numbers, and the end line keeps its old
    // count and checksum. The text must have that many lines. The arguments are captured by value,
    // as the function outlives them.
    return [=](std::string text) {
        size_t at = 0;
        for (int i = 1; i < number; ++i)
            at = text.find('\n', at) + 1;
        return text.replace(at, text.find('\n', at) - at, with);
    };
}

QString writeFile(const QTemporaryDir &dir, const std::string &text)
{
    // Counts across all the tests, so no file replaces one that another data row still names.
    static int n = 0;
    const QString path = dir.filePath(QStringLiteral("recording-%1").arg(++n));
    QFile f(path);
    // Opened without text mode, so the bytes reach the disk as they are on any platform.
    if (!f.open(QIODevice::WriteOnly) || f.write(text.data(), qint64(text.size())) < 0)
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// Both the interval and the bytes of each report have to agree. The sizes are compared first, so
// that the index is valid in both lists.
bool sameReports(const Reports &a, const Reports &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].intervalUs != b[i].intervalUs || a[i].bytes != b[i].bytes)
            return false;
    return true;
}

} // namespace

// One folder holds the files of all the tests. The data functions write into it before their rows
// run, so it has to last as long as the test object.
class VpadRecording : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

private slots:
    void init() { vpad::reset(); }
    void cleanup()
    {
        hid_exit();
        vpad::reset();
    }

    void crcIsZlibs()
    {
        // The check value of CRC-32 (IEEE 802.3), and the same in two pieces.
        QCOMPARE(vpad::crc32(0, "123456789", 9), 0xcbf43926u);
        // The first argument is the checksum so far, 0 at the start, so a text can be summed piece
        // by piece with the same result as in one go.
        QCOMPARE(vpad::crc32(vpad::crc32(0, "1234", 4), "56789", 5), 0xcbf43926u);
    }

    void writtenFileReadsBack()
    {
        // The longest interval a file holds, too.
        Reports reports = sample();
        // 600000000 microseconds are 10 minutes; one more is refused below.
        reports.push_back({600000000, {0x01}});
        // A newline inside a comment would start a line of its own that is no comment, so the
        // comment ends there.
        const std::string text = recordingOf(reports, {"from a test", "two\nlines cut"});
        QVERIFY(text.rfind("padx42-pad-recording 1\n# from a test\n# two\n", 0) == 0);
        // The second pen sample: 110 is 6e and 210 is d2, each written low byte first as "6e 00"
        // and "d2 00".
        QVERIFY(text.find("\n5012 02 00 6e 00 d2 00 00 00 00 00\n") != std::string::npos);
        std::string error;
        const std::optional<Reports> back = vpad::parseRecording(text, &error);
        QVERIFY2(back, error.c_str());
        QVERIFY(sameReports(*back, reports));
    }

    void refused_data()
    {
        QTest::addColumn<Mutation>("mutate");
        QTest::addColumn<QString>("why");
        // Drops the given number of bytes from the end, the last newline among them.
        const auto cut = [](size_t bytes) {
            return [=](std::string t) { return t.substr(0, t.size() - bytes); };
        };
        QTest::addRow("cut after a report line: no end line")
            << Mutation([](std::string t) { return t.substr(0, t.rfind("end")); })
            << "no end line after line 5: the file was cut short";
        QTest::addRow("cut inside the end line")
            << Mutation(cut(3)) << "line 6: the file ends inside this line";
        QTest::addRow("cut inside a report line")
            << Mutation([](std::string t) { return t.substr(0, t.rfind("end") - 4); })
            << "line 5: the file ends inside this line";
        // A comment takes the report's place, so the lines keep their numbers and the count alone
        // gives the loss away.
        QTest::addRow("a report line taken out")
            << replaceLine(4, "# was a report")
            << "the end line counts 4 reports, the file holds 3";
        // The line is valid in itself: its pressure is 2d 01, or 301, where the sample has 2c 01,
        // or 300. Nothing but the checksum can tell.
        QTest::addRow("a byte changed")
            << replaceLine(2, "0 02 00 64 00 c8 00 2d 01 00 00") << "line 6: the checksum";
        // 5013 for 5012: the checksum covers the intervals as well as the bytes.
        QTest::addRow("an interval changed")
            << replaceLine(3, "5013 02 00 6e 00 d2 00 00 00 00 00") << "does not match the file's";
        QTest::addRow("another file")
            << replaceLine(1, "1000 2000 300") << "line 1: not a pad recording";
        QTest::addRow("a later version")
            << replaceLine(1, "padx42-pad-recording 2")
            << "line 1: a recording of version \"2\"; this virtual pad reads version 1";
        QTest::addRow("an empty file")
            << Mutation([](std::string) { return std::string(); }) << "an empty file";
        QTest::addRow("no reports")
            << Mutation([](std::string) { return recordingOf({}); }) << "a recording of no reports";
        QTest::addRow("text after the end line")
            << Mutation([](std::string t) { return t + "0 02\n"; }) << "line 7: text after the end";
        QTest::addRow("a byte of one digit")
            << replaceLine(2, "0 02 0") << "line 2: \"0\" is not a byte";
        QTest::addRow("a byte of three digits")
            << replaceLine(2, "0 020") << "\"020\" is not a byte";
        QTest::addRow("a byte not in hex") << replaceLine(2, "0 0g") << "\"0g\" is not a byte";
        // The second space leaves an empty field between them, which is read as a byte and
        // refused.
        QTest::addRow("two spaces between fields")
            << replaceLine(2, "0  02") << "\"\" is not a byte";
        QTest::addRow("a report of no bytes")
            << replaceLine(2, "5000") << "line 2: a report of no bytes";
        std::string sixtyFive = "0";
        for (int i = 0; i < 65; ++i)
            sixtyFive += " 02";
        QTest::addRow("a report of 65 bytes")
            << replaceLine(2, sixtyFive) << "line 2: a report of 65 bytes; at most 64 fit a packet";
        QTest::addRow("an interval past 10 minutes")
            << replaceLine(2, "600000001 02") << "line 2: expected an interval of 0 to 600000000";
        QTest::addRow("a negative interval") << replaceLine(2, "-1 02") << "expected an interval";
        // Far above the largest 64-bit number, about 1.8 times 10 to the 19th; it must be refused
        // and not wrap round to a small interval.
        QTest::addRow("a number past 64 bits")
            << replaceLine(2, "99999999999999999999999 02") << "expected an interval";
        // The return stands in a comment line, so the rule on such bytes holds for comments too.
        QTest::addRow("lines ended by CR LF")
            << replaceLine(2, "# a comment\r") << "line 2: a carriage return, tab or NUL byte";
        // The length of 11 is needed, as a plain literal would end at the NUL.
        QTest::addRow("a NUL byte")
            << replaceLine(2, std::string("# a\0comment", 11)) << "line 2: a carriage return";
        // The "#" and 1024 more bytes, one past the limit.
        QTest::addRow("a line of 1025 bytes")
            << replaceLine(2, "#" + std::string(1024, 'x')) << "line 2: longer than 1024 bytes";
        QTest::addRow("longer than an hour in all") << Mutation([](std::string) {
            Reports six(6, RecordedReport{600000000, {0x02}});
            std::string t = recordingOf(six);
            return t.insert(t.rfind("end"), "1 02\n");
        }) << "line 8: the recording passes 3600 s in all";
        QTest::addRow("more than 200000 reports") << Mutation([](std::string) {
            std::string t = "padx42-pad-recording 1\n";
            for (int i = 0; i < 200001; ++i)
                t += "0 02\n";
            return t;
        }) << "line 200002: more than 200000 reports";
        QTest::addRow("larger than 16 MiB")
            << Mutation([](std::string t) { return t + std::string(16 << 20, '#'); })
            << "larger than 16777216 bytes";
    }
    void refused()
    {
        QFETCH(Mutation, mutate);
        QFETCH(QString, why);
        std::string error;
        // Each row starts from a fresh valid recording, so its mutation is the one reason for the
        // refusal.
        QVERIFY(!vpad::parseRecording(mutate(recordingOf(sample())), &error));
        QVERIFY2(QString::fromStdString(error).contains(why), error.c_str());
    }

    void writerKeepsTheBounds()
    {
        vpad::RecordingWriter writer;
        std::string text = writer.begin({});
        // Refused reports leave no trace in the writer: after these two, the six intervals below
        // still fit the hour exactly.
        QVERIFY(!writer.add({0, {}}));
        QVERIFY(!writer.add({0, std::vector<uint8_t>(65, 2)}));
        // An interval past 10 minutes is cut to 10 minutes; six make the hour a file holds.
        QCOMPARE(writer.add({700000000, {0x02}}).value(), std::string("600000000 02\n"));
        for (int i = 0; i < 5; ++i)
            text += writer.add({600000000, {0x02}}).value();
        QVERIFY(!writer.add({1, {0x02}}));
        // The sum counts the interval as it was cut: 6 times 600000000, without the 100000000 that
        // the first one lost.
        QCOMPARE(writer.durationUs(), uint64_t(3600000000));
        // 200000 reports, not one more.
        vpad::RecordingWriter many;
        many.begin({});
        const RecordedReport one{0, {0x02}};
        // At interval 0 these use no time, and at 5 bytes a line they come to about a megabyte, so
        // the count is the bound that is met.
        for (int i = 0; i < 200000; ++i)
            QVERIFY(many.add(one));
        QVERIFY(!many.add(one));
        // Reports of 31 bytes at 1 us make lines of 95 bytes: 176602 of them would leave 3
        // bytes of 16 MiB after the magic line, too few for the end line, so the writer takes
        // one fewer, and the file it ends is one the reader takes.
        vpad::RecordingWriter big;
        std::string full = big.begin({});
        const RecordedReport of31{1, std::vector<uint8_t>(31, 0xab)};
        // add() returns nothing once a report no longer fits, which ends the loop. At 1 us each
        // the reports last under 0.2 seconds and are fewer than 200000, so the size is what stops
        // them.
        while (std::optional<std::string> line = big.add(of31))
            full += *line;
        full += big.finish();
        QCOMPARE(big.reports(), size_t(176601));
        QVERIFY(full.size() <= 16u << 20);
        std::string error;
        const std::optional<Reports> back = vpad::parseRecording(full, &error);
        QVERIFY2(back, error.c_str());
        QCOMPARE(back->size(), big.reports());
    }

    void filesRefused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("why");
        QTest::addRow("no such file") << dir.filePath("none") << "cannot open";
        QTest::addRow("a folder") << dir.path() << "not a regular file";
        // The plain way to open a FIFO for reading blocks until a writer comes, and none does
        // here, so a loader that waited would hang the test.
        const QString fifo = dir.filePath("fifo");
        ::mkfifo(fifo.toLocal8Bit().constData(), 0600);
        QTest::addRow("a FIFO, opened without waiting for a writer")
            << fifo << "not a regular file";
        // It has no end, so it must be turned away by its type before anything tries to read it
        // whole.
        QTest::addRow("a device") << "/dev/zero"
                                  << "not a regular file";
        QTest::addRow("a file of 16 MiB and a byte")
            << writeFile(dir, recordingOf(sample()) + std::string((16 << 20) + 1, '#'))
            << "larger than 16777216 bytes";
        QTest::addRow("a cut file") << writeFile(dir, recordingOf(sample()).substr(0, 40))
                                    << "line 2: the file ends inside";
    }
    void filesRefused()
    {
        QFETCH(QString, path);
        QFETCH(QString, why);
        std::string error;
        QVERIFY(!vpad::loadRecording(path.toStdString(), &error));
        // Every refusal begins with the path, whether the file could not be opened or its text was
        // wrong.
        QVERIFY2(QString::fromStdString(error).startsWith(path + ": "), error.c_str());
        QVERIFY2(QString::fromStdString(error).contains(why), error.c_str());
    }

    // The reports reach hidapi as recorded, each at least its interval after the one before,
    // measured from a schedule: a late report does not push the later ones back.
    void replayKeepsBytesAndIntervals()
    {
        const vpad::DeviceId pad = vpad::plug();
        HidPtr dev = openInterface(pad, 1);
        QVERIFY(dev);
        Reports reports = sample();
        // Counted from the start, the reports are due at 0, 150000, 152000 and 452000 us. The
        // short third interval follows a long one, so its report comes close behind the second.
        reports[1].intervalUs = 150000;
        reports[2].intervalUs = 2000;
        reports[3].intervalUs = 300000;
        const QString path = writeFile(dir, recordingOf(reports));
        bool replayed = false;
        std::string error;
        QElapsedTimer clock;
        clock.start();
        // The replay waits out the intervals, so it runs on a thread of its own while this one
        // reads and notes the times.
        std::thread player(
            [&] { replayed = vpad::replayRecording(pad, path.toStdString(), &error); });
        std::vector<QByteArray> got;
        std::vector<qint64> at;
        unsigned char buf[256];
        while (got.size() < reports.size() && clock.elapsed() < 20000) {
            // A timeout gives 0 and an error a negative number; both go round again until the 20
            // seconds are over.
            const int n = hid_read_timeout(dev.get(), buf, sizeof buf, 100);
            if (n > 0) {
                at.push_back(clock.nsecsElapsed() / 1000);
                got.emplace_back(reinterpret_cast<const char *>(buf), n);
            }
        }
        // The result and the error belong to the player's thread until this join. No check stands
        // between its start and here, since a failed one would return with the thread still
        // running.
        player.join();
        QVERIFY2(replayed, error.c_str());
        // Checked before the times are used, because at[3] exists only if all four reports came.
        QCOMPARE(got.size(), reports.size());
        for (size_t i = 0; i < reports.size(); ++i)
            QCOMPARE(got[i], toBytes(reports[i].bytes));
        // Each report goes no sooner than the sum of the intervals up to it after the replay
        // began, which was after the clock started; the reader has it later still.
        QVERIFY2(at[1] >= 150000, qPrintable(QString::number(at[1])));
        QVERIFY2(at[2] >= 152000, qPrintable(QString::number(at[2])));
        QVERIFY2(at[3] >= 452000, qPrintable(QString::number(at[3])));
        // The upper limit leaves 5 seconds for a loaded machine.
        QVERIFY2(at[3] < 452000 + 5000000, "the intervals stretched far past the recording's");
    }

    void refusedFileSendsNothing()
    {
        const vpad::DeviceId pad = vpad::plug();
        HidPtr dev = openInterface(pad, 1);
        QVERIFY(dev);
        // The last of the four reports is spoiled and the three before it are good, so a replay
        // that sent as it read would have sent those three.
        const QString path = writeFile(dir, replaceLine(5, "0 zz")(recordingOf(sample())));
        std::string error;
        // Neither 0 nor a possible count, so the 0 below must have been written by the call.
        size_t sent = 99;
        QVERIFY(!vpad::replayRecording(pad, path.toStdString(), &error, &sent));
        QCOMPARE(QString::fromStdString(error), path + ": line 5: \"zz\" is not a byte in two hex "
                                                       "digits (one space between fields)");
        QCOMPARE(sent, size_t(0));
        QCOMPARE(vpad::reportsTaken(pad, 1), uint64_t(0));
        QCOMPARE(readNow(dev.get()), QByteArray("<none>"));
    }

    void replayEndsWhenThePadIsPulledOut()
    {
        const vpad::DeviceId pad = vpad::plug();
        HidPtr dev = openInterface(pad, 1);
        QVERIFY(dev);
        // The first report is due at once and the second 400 ms later; the pad is pulled out in
        // between.
        const QString path =
            writeFile(dir, recordingOf({{0, pen(1, 2, 3)}, {400000, pen(4, 5, 6)}}));
        // Starts as true, so the false below must come from the replay.
        bool replayed = true;
        std::string error;
        size_t sent = 0;
        std::thread player(
            [&] { replayed = vpad::replayRecording(pad, path.toStdString(), &error, &sent); });
        unsigned char buf[64];
        // Waits for the first report, so that the unplug cannot come before it. Its length is
        // checked after the join, as a failed check here would leave the thread unjoined.
        const int n = hid_read_timeout(dev.get(), buf, sizeof buf, 10000);
        vpad::unplug(pad);
        player.join();
        QCOMPARE(n, 10);
        QVERIFY(!replayed);
        QCOMPARE(sent, size_t(1));
        QVERIFY2(QString::fromStdString(error).endsWith(": report 2 of 2 not sent (the device is "
                                                        "gone or the host takes no reports)"),
                 error.c_str());
    }

    void replayCommand_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("reports");
        const QString good = writeFile(dir, recordingOf(sample()));
        const QString bad = writeFile(dir, recordingOf(sample()).substr(0, 60));
        QTest::addRow("a recording") << "replay " + good << "ok replayed 4 reports" << 4;
        QTest::addRow("a cut recording") << "replay " + bad
                                         << "error replay: " + bad +
                                                ": line 3: the file ends inside this "
                                                "line: it was cut short"
                                         << 0;
        // Without a path it is answered like an unknown command, and no report is sent.
        QTest::addRow("no path") << "replay"
                                 << "error unknown command or arguments: replay (try help)" << 0;
    }
    void replayCommand()
    {
        QFETCH(QString, command);
        QFETCH(QString, answer);
        QFETCH(int, reports);
        const vpad::DeviceId pad = vpad::plug();
        // The command names no pad and the CommandTarget is left as constructed, so the default
        // target decides which pad replays.
        vpad::setDefaultTarget(pad);
        HidPtr dev = openInterface(pad, 1);
        QVERIFY(dev);
        vpad::CommandTarget target;
        QCOMPARE(QString::fromStdString(vpad::runCommand(target, command.toStdString()).answer),
                 answer);
        // Read directly after the answer, which therefore has to come after the last report was
        // taken. Both failing rows expect 0.
        QCOMPARE(vpad::reportsTaken(pad, 1), uint64_t(reports));
        QVERIFY(QString::fromStdString(vpad::runCommand(target, "help").answer)
                    .contains("replay PATH"));
    }
};

QTEST_GUILESS_MAIN(VpadRecording)
#include "tst_vpad_recording.moc"

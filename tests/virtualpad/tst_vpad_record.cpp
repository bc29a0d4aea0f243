// The pad recorder, on the virtual pad beneath the real hidapi: what it records and when it
// stops (in this process, with the pad opened by the service's own pad code), the recording
// kept for the tests, and the padx42-vpad-record program run through vpad-run.

#include "pad/padconnection.h"
#include "pad/padfinding.h"
#include "tests/common/childprocess.h"
#include "tests/virtualpad/hidtest.h"
#include "virtualpad/player.h"
#include "virtualpad/record/recorder.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <atomic>
#include <thread>

// Reports go out from the virtual pad, pass through hidapi to the recorder, and come back as the
// recorder's text or file, which is parsed and compared with what was sent. The tests in this
// process run recordReports() on a Recording's thread and join it before they look at the outcome.
// The tests of the program start it under vpad-run and wait for the claim before they send
// anything, since they steer it through a control socket. The usage tests need no pad and run the
// program alone.
Q_DECLARE_METATYPE(vpad::RecordEnd)

namespace {

using Reports = std::vector<vpad::RecordedReport>;

// The pad as the service opens it, and the recorder reading it on a thread of its own.
struct Recording
{
    // Null until start() succeeds, and null again after finish().
    hid_device *handle = nullptr;
    // Set by the test's thread while the recorder's thread reads it, hence atomic.
    std::atomic<bool> stop{false};
    // Written by the recorder's thread, so a test may read it only once finish() has joined that
    // thread.
    vpad::RecordOutcome outcome;
    std::thread thread;

    // Returns false, with no thread started, when the pad cannot be opened. The thread holds this
    // object's address, so a Recording must stay where it is while it runs; the bounds are copied
    // because the caller passes a temporary.
    bool start(const vpad::RecordBounds &bounds)
    {
        handle = openPad(kPadVendorId, kPadProductId).handle;
        if (handle)
            thread = std::thread(
                [this, bounds] { outcome = vpad::recordReports(handle, bounds, {}, stop); });
        return handle != nullptr;
    }
    // Waits for the recorder to end for a reason of its own, since it does not set stop, then
    // returns the reports read back from its text. A text the parser refuses gives a warning and
    // no reports. The destructor calls this too, often for a second time: the join is then skipped
    // and the handle is null.
    Reports finish()
    {
        // The thread reads from the handle until it ends, so the join has to come before
        // closePad().
        if (thread.joinable())
            thread.join();
        closePad(handle);
        handle = nullptr;
        std::string error;
        std::optional<Reports> reports = vpad::parseRecording(outcome.text, &error);
        if (!reports)
            qWarning("the recorder's text is refused: %s", error.c_str());
        return reports.value_or(Reports{});
    }
    ~Recording() { finish(); }
};

// Any action other than the three buttons gives a pen report. The number moves both coordinates,
// so a lost or swapped report shows in the comparison: number 0 gives 1000 and 2000, number 2
// gives 1002 and 2002.
std::vector<uint8_t> reportOf(const QString &action, int number)
{
    if (action == "OK")
        return vpad::buttonReport(vpad::Button::Confirm);
    if (action == "CL")
        return vpad::buttonReport(vpad::Button::Clear);
    if (action == "CNCL")
        return vpad::buttonReport(vpad::Button::Cancel);
    return vpad::penReport(uint16_t(1000 + number), uint16_t(2000 + number), 300);
}

// One command to the virtual pad of a program run through vpad-run; its answer line.
QString ask(const QString &socket, const QString &command)
{
    // The command is split at each space, so "play FILE 200" goes as three arguments. When the
    // control program prints nothing, the answer is empty and the caller's comparison fails.
    QProcess ctl;
    ctl.start(VPADCTL, QStringList{"--socket", socket, "--timeout", "30"} + command.split(' '));
    // The wait here is longer than the 30 given to the control program itself, so the kill is for
    // a program that hangs; the second wait collects it.
    if (!ctl.waitForFinished(40000))
        ctl.kill();
    ctl.waitForFinished(5000);
    return QString::fromUtf8(ctl.readAllStandardOutput()).trimmed();
}

} // namespace

// The folder and the socket path in it are shared by all the tests, so whatever one run leaves
// there must be removed or written anew before the next uses it.
class VpadRecord : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    // Writes one "x y pressure" line a sample, with pressure 0 at samples 0, 7, 14 and so on, and
    // 400 at the others: sample 7 is "3070 2007 0". The content depends on the count alone, so a
    // second call with the same count writes the same file again.
    QString strokesFile(int samples)
    {
        const QString path = dir.filePath(QStringLiteral("strokes-%1.txt").arg(samples));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            qFatal("cannot write %s", qPrintable(path));
        for (int i = 0; i < samples; ++i)
            f.write(QStringLiteral("%1 %2 %3\n")
                        .arg(3000 + 10 * i)
                        .arg(2000 + i)
                        .arg(i % 7 ? 400 : 0)
                        .toUtf8());
        return path;
    }

    // The recorder program beneath the virtual pad, with its control socket in the test's folder.
    void startRecorder(ChildProcess &recorder, const QStringList &args, const QString &layout = {})
    {
        // The socket path has to be in the environment before the start, as that is how the
        // program's virtual pad and ask() come to meet at one socket. An empty layout leaves the
        // variable as the test inherited it.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PADX42_VPAD_SOCKET", dir.filePath("vpad.sock"));
        if (!layout.isEmpty())
            env.insert("PADX42_VPAD_LAYOUT", layout);
        recorder.setProcessEnvironment(env);
        recorder.start("bash", QStringList{VPAD_RUN, "--lib", VPAD_PRELOAD, VPAD_RECORDER} + args);
        // This shows that bash runs, not that the recorder has opened the pad; waitForClaim() is
        // for that. A failed check here returns from this helper alone, and the calling test goes
        // on.
        QVERIFY(recorder.waitForStarted(5000));
    }

    // Once hidapi has claimed the interface, every report the pad sends reaches the recorder.
    bool waitForClaim()
    {
        // An answer without the claim, or no answer at all, counts as not yet, and the question is
        // asked again until the 15 seconds are over.
        return QTest::qWaitFor(
            [&] { return ask(dir.filePath("vpad.sock"), "state").contains("if1=claimed"); }, 15000);
    }

private slots:
    // Qt Test runs init() and cleanup() around each data row, so every row starts with a freshly
    // reset virtual bus.
    void init() { vpad::reset(); }
    void cleanup()
    {
        hid_exit();
        vpad::reset();
        // The next run listens at the same path, and its waitForClaim() must not find the socket
        // of this one.
        QFile::remove(dir.filePath("vpad.sock"));
    }

    void endings_data()
    {
        QTest::addColumn<QStringList>("actions");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<int>("maxReports");
        QTest::addColumn<bool>("untilButton");
        QTest::addColumn<vpad::RecordEnd>("end");
        // How many of the reports sent must be in the recording, counted from the first; "unplug"
        // and "stop" are actions but not reports.
        QTest::addColumn<int>("recorded");
        using E = vpad::RecordEnd;
        // Rows that end by time have a short one. The others have 60 seconds, far past the 30 that
        // endings() allows them, so running into the time limit would fail the row.
        QTest::addRow("records until its time is up")
            << QStringList{"pen", "pen"} << 0.5 << 100000 << false << E::TimeUp << 2;
        QTest::addRow("stops at its bound of 3 reports")
            << QStringList{"pen", "pen", "pen", "pen", "pen"} << 60.0 << 3 << false
            << E::ReportBound << 3;
        // The pen report after the confirm is sent but must not be recorded, hence 2 of 3.
        QTest::addRow("stops after a confirm message, which it keeps")
            << QStringList{"pen", "OK", "pen"} << 60.0 << 100000 << true << E::Button << 2;
        QTest::addRow("stops after a cancel message")
            << QStringList{"pen", "CNCL"} << 60.0 << 100000 << true << E::Button << 2;
        QTest::addRow("a clear message does not stop it")
            << QStringList{"pen", "CL", "pen"} << 1.0 << 100000 << true << E::TimeUp << 3;
        QTest::addRow("without until-button a confirm does not stop it")
            << QStringList{"OK", "pen"} << 1.0 << 100000 << false << E::TimeUp << 2;
        QTest::addRow("stops when the pad is pulled out, keeping what came before")
            << QStringList{"pen", "pen", "unplug"} << 60.0 << 100000 << false << E::PadGone << 2;
        QTest::addRow("stops when asked, keeping what hidapi had queued")
            << QStringList{"pen", "pen", "pen", "stop"} << 60.0 << 100000 << false << E::Stopped
            << 3;
    }
    void endings()
    {
        QFETCH(QStringList, actions);
        QFETCH(double, seconds);
        QFETCH(int, maxReports);
        QFETCH(bool, untilButton);
        QFETCH(vpad::RecordEnd, end);
        QFETCH(int, recorded);
        // The pad has to be on the bus before start(), which looks for it there.
        const vpad::DeviceId pad = vpad::plug();
        Recording recording;
        QElapsedTimer clock;
        // Started before the recorder, so the recorder's whole run lies within the measured time
        // and the lower limit for TimeUp holds.
        clock.start();
        QVERIFY(recording.start({seconds, size_t(maxReports), untilButton}));
        std::vector<std::vector<uint8_t>> sent;
        for (const QString &action : actions) {
            if (action == "unplug" || action == "stop") {
                // Without this wait the unplug or the stop could overtake reports still on their
                // way to hidapi, and the expected count would not hold.
                QVERIFY(vpad::waitForHostIdle(pad, 1, 5000));
                action == "unplug" ? vpad::unplug(pad) : recording.stop.store(true);
                continue;
            }
            sent.push_back(reportOf(action, int(sent.size())));
            // The handle stays open until finish(), so reports sent after the recorder has
            // stopped, such as the last two of five with a bound of 3, still find a host.
            QVERIFY(vpad::sendReport(pad, 1, sent.back()));
        }
        const Reports reports = recording.finish();
        QCOMPARE(recording.outcome.end, end);
        QCOMPARE(int(reports.size()), recorded);
        QCOMPARE(recording.outcome.reports, reports.size());
        // The count was checked just above and a failed check returns, so the index stays within
        // both lists. Reports past the recorded ones are left out of the comparison.
        for (int i = 0; i < recorded; ++i)
            QCOMPARE(toBytes(reports[i].bytes), toBytes(sent[i]));
        if (end == vpad::RecordEnd::TimeUp)
            QVERIFY(clock.elapsed() >= qint64(seconds * 1000));
        else
            QVERIFY2(clock.elapsed() < 30000, "it ended long after its reason");
    }

    void intervalIsTheTimeBetweenReports()
    {
        const vpad::DeviceId pad = vpad::plug();
        Recording recording;
        QVERIFY(recording.start({60, 2, false}));
        QVERIFY(vpad::sendPen(pad, 1, 2, 3));
        QVERIFY(vpad::waitForHostIdle(pad, 1, 5000));
        // The first report is with hidapi before the pause starts, so the two are at least 300 ms
        // apart when sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        QVERIFY(vpad::sendPen(pad, 4, 5, 6));
        const Reports reports = recording.finish();
        QCOMPARE(int(reports.size()), 2);
        // Time runs from the first report, not from the start of the recorder.
        QCOMPARE(reports[0].intervalUs, 0u);
        // The recorder reads each report a little after hidapi has it; a loaded machine more.
        QVERIFY2(reports[1].intervalUs >= 250000 && reports[1].intervalUs <= 2300000,
                 qPrintable(QString::number(reports[1].intervalUs)));
        // The duration is the sum of the intervals, here 0 plus the second one.
        QCOMPARE(recording.outcome.durationUs, uint64_t(reports[1].intervalUs));
    }

    // The recording the tests replay: the generated signature's pen reports and a confirm,
    // byte for byte, at the 200 reports a second it was played at.
    void keptRecordingIsTheSignature()
    {
        std::string error;
        const std::optional<Reports> reports = vpad::loadRecording(VPAD_KEPT_RECORDING, &error);
        QVERIFY2(reports, error.c_str());
        const std::optional<std::vector<vpad::PenSample>> samples =
            vpad::loadStrokes(VPAD_SIGNATURE, &error);
        QVERIFY2(samples, error.c_str());
        // One report for each sample, and the confirm as the last.
        QCOMPARE(reports->size(), samples->size() + 1);
        uint64_t total = 0;
        for (size_t i = 0; i < samples->size(); ++i) {
            const vpad::PenSample &s = (*samples)[i];
            QCOMPARE(toBytes((*reports)[i].bytes), toBytes(vpad::penReport(s.x, s.y, s.pressure)));
            total += (*reports)[i].intervalUs;
        }
        QCOMPARE(toBytes(reports->back().bytes),
                 toBytes(vpad::buttonReport(vpad::Button::Confirm)));
        const double seconds = double(total) / 1e6;
        // There is one gap fewer than there are samples: 201 samples at 200 a second take 1
        // second, and 0.95 to 1.2 seconds would pass. The confirm's own interval is not in the
        // total.
        const double played = double(samples->size() - 1) / 200;
        QVERIFY2(seconds > played * 0.95 && seconds < played * 1.2,
                 qPrintable(QString::number(seconds)));
    }

    void program_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("commands");
        QTest::addRow("sends the close and sign commands, and close at the end")
            << QStringList{} << true;
        QTest::addRow("with --no-commands sends the pad nothing")
            << QStringList{"--no-commands"} << false;
    }
    void program()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, commands);
        const QString out = dir.filePath("program.padrec");
        // Both rows write to this path, and a file left by the first must not pass for the
        // second's.
        QFile::remove(out);
        ChildProcess recorder;
        startRecorder(recorder, QStringList{"--out", out, "--until-button"} + args);
        QVERIFY(waitForClaim());
        QProcess watch;
        watch.start(VPADCTL, {"--socket", dir.filePath("vpad.sock"), "--seconds", "60", "watch"});
        // The first output shows that the watch is connected. Only then may the recorder be
        // brought to its end, or the closing events could be missed.
        QVERIFY(watch.waitForReadyRead(10000));
        QCOMPARE(ask(dir.filePath("vpad.sock"), "play " + strokesFile(40) + " 200"),
                 QString("ok played"));
        // With --until-button this ends the recorder, so it must follow the whole play: 40 pen
        // reports and this one make the 41 in the log.
        QCOMPARE(ask(dir.filePath("vpad.sock"), "button OK"), QString("ok"));
        QVERIFY(recorder.waitForFinished(20000));
        const QString log = QString::fromUtf8(recorder.readAllStandardError());
        QVERIFY2(recorder.exitCode() == 0, qPrintable(log));
        QVERIFY2(log.contains("41 reports over"), qPrintable(log));
        std::string error;
        const std::optional<Reports> reports = vpad::loadRecording(out.toStdString(), &error);
        QVERIFY2(reports, error.c_str());
        std::vector<vpad::PenSample> samples =
            vpad::loadStrokes(strokesFile(40).toStdString(), &error).value();
        QCOMPARE(reports->size(), size_t(41));
        for (size_t i = 0; i < samples.size(); ++i)
            QCOMPARE(toBytes((*reports)[i].bytes),
                     toBytes(vpad::penReport(samples[i].x, samples[i].y, samples[i].pressure)));
        struct stat st;
        QCOMPARE(::stat(out.toLocal8Bit().constData(), &st), 0);
        // Readable and writable by the owner alone, whatever else the test's umask would allow.
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
        // The pad's events after the claim, until the recorder and its virtual pad are gone: the
        // close command at the end, then hidapi's release.
        QVERIFY(watch.waitForFinished(10000));
        const QString events = QString::fromUtf8(watch.readAllStandardOutput());
        QVERIFY2(events.contains("released 1\nattached 1\nclosed\n"), qPrintable(events));
        const QString close = "feature 06 04 00 00 00 00 00 00 00 00\nreleased 1\n";
        // With commands, the closing feature report must stand directly before the release; with
        // --no-commands it must be absent, and the next check asks that no other feature report
        // was seen either.
        QVERIFY2(events.contains(close) == commands, qPrintable(events));
        QVERIFY2(events.contains("feature") == commands, qPrintable(events));
    }

    void programFailures_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("message");
        QTest::addRow("no pad on the bus")
            << QStringList{} << "none"
            << "no pad with the ids " + padIdsText(kPadVendorId, kPadProductId) + " is attached";
        // This --out follows the one programFailures() gives to every row, and the message names
        // this path, so the later option counts.
        QTest::addRow("a path it cannot write, said before it records")
            << QStringList{"--out", dir.filePath("none/failed.padrec")} << QString()
            << dir.filePath("none/failed.padrec") + ": cannot write: No such file or directory";
        QTest::addRow("nothing recorded in its time")
            << QStringList{"--seconds", "0.3"} << QString()
            << "no reports recorded (time up (0.3 s)); ";
    }
    void programFailures()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, layout);
        QFETCH(QString, message);
        const QString out = dir.filePath("failed.padrec");
        ChildProcess recorder;
        startRecorder(recorder, QStringList{"--out", out} + args, layout);
        QVERIFY(recorder.waitForFinished(20000));
        const QString log = QString::fromUtf8(recorder.readAllStandardError());
        // A recording that fails ends with 1, a wrong command line with 64, as usage() checks.
        QCOMPARE(recorder.exitCode(), 1);
        QVERIFY2(log.contains(message), qPrintable(log));
        QVERIFY(!QFile::exists(out));
        // The pattern also catches a file whose name merely begins with the output's, such as a
        // partly written one.
        QVERIFY(QDir(dir.path()).entryList({"failed.padrec*"}).isEmpty());
    }

    void interruptedKeepsWhatCame()
    {
        const QString out = dir.filePath("interrupted.padrec");
        ChildProcess recorder;
        startRecorder(recorder, {"--out", out});
        QVERIFY(waitForClaim());
        QCOMPARE(ask(dir.filePath("vpad.sock"), "play " + strokesFile(20) + " 500"),
                 QString("ok played"));
        // The signal waits for this answer, because the log must count all 20 reports of the play.
        QCOMPARE(ask(dir.filePath("vpad.sock"), "sync"), QString("ok"));
        ::kill(pid_t(recorder.processId()), SIGINT);
        QVERIFY(recorder.waitForFinished(20000));
        const QString log = QString::fromUtf8(recorder.readAllStandardError());
        // An interrupt is a normal way to end: the exit code is 0 as after a button.
        QVERIFY2(recorder.exitCode() == 0, qPrintable(log));
        QVERIFY2(log.contains("20 reports over") && log.contains("(interrupted)"), qPrintable(log));
        std::string error;
        // The reader refuses a file without its end line, so loading it shows that the interrupted
        // recording was properly finished.
        QVERIFY2(vpad::loadRecording(out.toStdString(), &error), error.c_str());
    }

    void usage_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::addRow("no output file") << QStringList{"--seconds", "5"} << "--out FILE is needed";
        // The values lie just outside the ranges named in the messages: 0 below 0.001 here, then
        // 3601 above 3600 and 200001 above 200000.
        QTest::addRow("no time") << QStringList{"--out", "x", "--seconds", "0"} << "0.001 to 3600";
        QTest::addRow("more than an hour")
            << QStringList{"--out", "x", "--seconds", "3601"} << "0.001 to 3600";
        QTest::addRow("more than 200000 reports")
            << QStringList{"--out", "x", "--reports", "200001"} << "1 to 200000";
        QTest::addRow("a part of a report")
            << QStringList{"--out", "x", "--reports", "1.5"} << "1 to 200000";
        QTest::addRow("an unknown option")
            << QStringList{"--out", "x", "--loud"} << "unknown option or missing value: --loud";
        // An option at the end of the line without its value gets the same message as an unknown
        // one.
        QTest::addRow("a missing value")
            << QStringList{"--out"} << "unknown option or missing value: --out";
    }
    void usage()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        QProcess recorder;
        // Run without vpad-run, since a wrong command line is answered before a pad is needed.
        recorder.start(VPAD_RECORDER, args);
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitCode(), 64);
        const QString err = QString::fromUtf8(recorder.readAllStandardError());
        QVERIFY2(err.startsWith("padx42-vpad-record: ") && err.contains(message) &&
                     err.contains("\nusage: "),
                 qPrintable(err));
        // The same QProcess can start again because the first run has finished. Help that was
        // asked for goes to standard output with exit code 0, while the usage text after an error
        // goes to standard error.
        recorder.start(VPAD_RECORDER, {"--help"});
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitCode(), 0);
        QVERIFY(recorder.readAllStandardOutput().contains("padx42-vpadctl replay FILE"));
    }
};

// The tests need an event loop for qWaitFor() but no display. The class is declared in a source
// file, so its moc output is included below.
QTEST_GUILESS_MAIN(VpadRecord)
#include "tst_vpad_record.moc"

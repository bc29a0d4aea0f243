// The control socket: its commands and event lines in-process, and the preload library beneath
// a separate hidapi program (vpad_probe), driven through the socket and padx42-vpadctl.

#include "tests/common/childprocess.h"
#include "virtualpad/commands.h"
#include "virtualpad/control_server.h"
#include "virtualpad/vpad.h"

#include <libusb.h>

#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using vpad::Request;

namespace {

// One connection to the control socket.
class Client
{
public:
    // Retries until the server appears, since a program started through Preloaded creates its
    // socket some time after process.start() returns. The time limit is tested between tries, so a
    // try begun just before it can overrun by about a second.
    bool connectTo(const QString &path, int timeoutMs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            socket.connectToServer(path);
            if (socket.waitForConnected(1000))
                return true;
            // Puts the socket back in the unconnected state, which connectToServer needs for the
            // next try.
            socket.abort();
            QThread::msleep(50);
        }
        return false;
    }
    // Reads one line; empty when none came within timeoutMs or the connection closed.
    QString line(int timeoutMs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        // Buffered lines are tested first, so a line that came in before the peer closed is still
        // returned.
        while (!socket.canReadLine() && timer.elapsed() < timeoutMs) {
            // A false return means either that 100 ms passed or that the connection ended. The
            // state tells them apart, so a quiet connection goes on waiting and a closed one stops
            // at once.
            if (!socket.waitForReadyRead(100) && socket.state() != QLocalSocket::ConnectedState)
                break;
        }
        return socket.canReadLine() ? QString::fromUtf8(socket.readLine()).trimmed() : QString();
    }
    // Takes the next line on the connection as the answer. An unread event line would be mistaken
    // for it, which is why preloadedProgram watches on one connection and sends its later commands
    // on another.
    QString command(const QString &text)
    {
        socket.write(text.toUtf8() + "\n");
        socket.flush();
        return line();
    }
    QLocalSocket socket;
};

// A program started beneath the preload library through vpad-run.
class Preloaded
{
public:
    // The program becomes the first argument of vpad-run and its own arguments follow. The socket
    // path goes into a copy of the environment, so the test process keeps its own unchanged. The
    // constructor does not wait for the start; callers learn that the program is up by connecting.
    Preloaded(const QString &socketPath, const QString &program, const QStringList &args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PADX42_VPAD_SOCKET", socketPath);
        process.setProcessEnvironment(env);
        process.start(VPAD_RUN, QStringList{program} + args);
    }
    // Closing stdin gives the program an end of file to stop on. If it still runs after 10 seconds
    // it is killed, and the second wait reaps it before the QProcess is destroyed, so the next
    // test can use the same socket path.
    ~Preloaded()
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // Reads stdout lines until one equals last or the process ends (bounded).
    QStringList outputUntil(const QString &last, int timeoutMs = 20000)
    {
        // Lines gather in the output member over several calls, so the returned list starts at the
        // program's first line. Only newly read lines are compared with last: a match consumed by
        // an earlier call does not end this one.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            while (process.canReadLine()) {
                output << QString::fromUtf8(process.readLine()).trimmed();
                if (output.last() == last)
                    return output;
            }
            // An ended process stops the loop only when the wait brought nothing new, so output
            // still in the pipe is read first.
            if (!process.waitForReadyRead(100) && process.state() == QProcess::NotRunning)
                break;
        }
        return output;
    }
    ChildProcess process;
    QStringList output;
};

// One target serves the whole list, so "use 1" holds for the commands after it. A second call
// starts with a new target, yet still reaches a device plugged by the first, as commandEffects
// relies on.
QStringList run(const QStringList &commands)
{
    vpad::CommandTarget target;
    QStringList answers;
    for (const QString &c : commands)
        answers << QString::fromStdString(vpad::runCommand(target, c.toStdString()).answer);
    return answers;
}

// Builds a control transfer as the device would record it. result is a byte count, or a negative
// libusb error for a transfer that failed.
Request control(uint8_t type, uint8_t request, uint16_t value, std::vector<uint8_t> data,
                int result)
{
    Request r{Request::Control};
    r.bmRequestType = type;
    r.bRequest = request;
    r.wValue = value;
    r.wIndex = 1;
    // Must be read before data is moved from on the next line, or the length would be lost.
    r.wLength = static_cast<uint16_t>(data.size());
    r.data = std::move(data);
    r.result = result;
    return r;
}

} // namespace

// Lets a Request travel through the test data table, where addColumn and QFETCH look types up in
// Qt's meta-type system. It has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(vpad::Request)

class VpadSocket : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Shared by the tests that start a program. That works because each Preloaded ends with its
    // test function, before the next one begins.
    QString socketPath() const { return dir.filePath("vpad.sock"); }

private slots:
    // Qt Test runs this before each test function and each data row. The rows depend on it: they
    // expect their first plug to answer "ok 1", so no device or id may survive from an earlier
    // row.
    void init()
    {
        vpad::reset();
        vpad::setDefaultTarget(0);
    }

    // Each row is a script: the answer at a position belongs to the command at the same position,
    // and later commands see the state left by earlier ones.
    void commands_data()
    {
        QTest::addColumn<QStringList>("commands");
        QTest::addColumn<QStringList>("answers");
        QTest::addRow("no device yet")
            << QStringList{"pen 1 2 3", "state", "list"}
            << QStringList{"error no device plugged", "error no device plugged", "ok no devices"};
        // Plain commands go to the device plugged last, here 2, until "use 1" changes that. "@1"
        // names the device within a single command.
        QTest::addRow("plug and address")
            << QStringList{"plug", "plug other", "state", "@1 state", "use 1", "state", "use 9"}
            << QStringList{"ok 1",
                           "ok 2",
                           "ok 2 plugged 1-2 if0=bound",
                           "ok 1 plugged 1-4 if0=bound if1=bound",
                           "ok 1",
                           "ok 1 plugged 1-4 if0=bound if1=bound",
                           "error no device 9"};
        // An unplugged device stays addressable: state still answers for it, while a report fails.
        // Replugging brings back the same id and port, 1 and 1-4.
        QTest::addRow("unplug and replug")
            << QStringList{"plug", "unplug", "state", "pen 1 2 3", "replug", "state"}
            << QStringList{"ok 1",
                           "ok",
                           "ok 1 unplugged 1-4",
                           "error report not sent",
                           "ok",
                           "ok 1 plugged 1-4 if0=bound if1=bound"};
        // Errors differ by how far a command gets. "pen 1 2" has too few words and matches no
        // command, "pen 1 2 70000" matches but exceeds 65535, and "report-if 5 01" is well formed
        // but names an interface the device lacks.
        QTest::addRow("reports")
            << QStringList{"plug",      "pen 1 2 3",         "pen 1 2",         "pen 1 2 70000",
                           "button OK", "button XX",         "report 02 00 01", "report 02 zz",
                           "report",    "report-if 0 01 02", "report-if 5 01",  "report-if x 01"}
            << QStringList{"ok 1",
                           "ok",
                           "error unknown command or arguments: pen (try help)",
                           "error usage: pen X Y P (0..65535)",
                           "ok",
                           "error usage: button CL|OK|CNCL",
                           "ok",
                           "error usage: report HEX...",
                           "error usage: report HEX...",
                           "ok",
                           "error report not sent",
                           "error usage: report-if N HEX..."};
        QTest::addRow("faults")
            << QStringList{"plug",
                           "fault control refused",
                           "fault control timeout",
                           "fault control none",
                           "fault control maybe",
                           "fault submit",
                           "refuse-open on",
                           "refuse-open off",
                           "refuse-open maybe"}
            << QStringList{"ok 1",
                           "ok",
                           "ok",
                           "ok",
                           "error usage: fault control refused|timeout|none",
                           "ok",
                           "ok",
                           "ok",
                           "error unknown command or arguments: refuse-open (try help)"};
        // The expected usage text is built from the layout names, joined by "|", so adding a
        // layout does not break the row below.
        QString layouts;
        for (const std::string &name : vpad::DeviceLayout::names())
            layouts += (layouts.isEmpty() ? "" : "|") + QString::fromStdString(name);
        // "plug nosuch" must leave nothing plugged: the play command after it is refused for want
        // of a device, before its missing file matters.
        QTest::addRow("odd input")
            << QStringList{"", "@x state", "plug nosuch", "play /nonexistent/strokes.txt", "quit"}
            << QStringList{"error empty command (try help)", "error bad device id @x",
                           "error usage: plug [" + layouts + "]", "error no device plugged",
                           "ok bye"};
        // A rate of 0 is refused as bad usage, ahead of any complaint about the file.
        QTest::addRow("play a missing file")
            << QStringList{"plug", "play /nonexistent/strokes.txt", "play x 0"}
            << QStringList{"ok 1", "error play failed", "error usage: play PATH [RATE]"};
        // No host polls the pad (its OS driver holds it): sync waits in vain. tst_unplug syncs
        // with the service's hidapi.
        QTest::addRow("sync with no host") << QStringList{"plug", "sync 20", "sync x"}
                                           << QStringList{"ok 1",
                                                          "error the host has not taken every "
                                                          "report",
                                                          "error usage: sync [MS]"};
        // The last plug answers "ok 1" again, which shows that reset restarts the numbering as
        // well as removing the device.
        QTest::addRow("reset") << QStringList{"plug", "reset", "state", "plug"}
                               << QStringList{"ok 1", "ok", "error no device plugged", "ok 1"};
    }

    void commands()
    {
        QFETCH(QStringList, commands);
        QFETCH(QStringList, answers);
        QCOMPARE(run(commands), answers);
    }

    // The commands reach the device model.
    void commandEffects()
    {
        // With this layout interface 1 can be claimed below without first detaching a driver.
        run({"plug unbound"});
        // Holds because init() has just reset the numbering.
        const vpad::DeviceId id = 1;
        libusb_context *ctx = nullptr;
        QCOMPARE(libusb_init(&ctx), 0);
        libusb_device **list = nullptr;
        // Exactly one entry is expected, the device plugged above: these libusb calls are answered
        // by the device model and not by the machine's own buses.
        QCOMPARE(libusb_get_device_list(ctx, &list), ssize_t(1));
        libusb_device_handle *h = nullptr;

        run({"refuse-open on"});
        QCOMPARE(libusb_open(list[0], &h), int(LIBUSB_ERROR_ACCESS));
        run({"refuse-open off"});
        QCOMPARE(libusb_open(list[0], &h), 0);
        QCOMPARE(libusb_claim_interface(h, 1), 0);
        // The first byte is the report id and has to agree with the low byte of wValue, 0x0306;
        // the high byte, 3, marks a feature report.
        unsigned char buf[10] = {6};
        run({"fault control refused"});
        QCOMPARE(libusb_control_transfer(h, 0x21, 0x09, 0x0306, 1, buf, 10, 100),
                 int(LIBUSB_ERROR_PIPE));
        // The fault is cleared first, or the read below would be refused too. The first 06 is the
        // report id to answer for and the remaining three bytes are the reply, hence a result of 3
        // although 10 bytes were asked for.
        run({"fault control none", "feature-reply 06 06 aa bb"});
        QCOMPARE(libusb_control_transfer(h, 0xa1, 0x01, 0x0306, 1, buf, 10, 100), 3);
        QCOMPARE(buf[1], uint8_t(0xaa));
        // 258 is 0x0102, so its two bytes differ and show the order: it arrives as 02 01, low byte
        // first. The report is sent before the host reads and must wait for the transfer below.
        run({"pen 258 3 4"});
        int n = 0;
        QCOMPARE(libusb_interrupt_transfer(h, 0x82, buf, sizeof buf, &n, 1000), 0);
        QCOMPARE(QByteArray(reinterpret_cast<char *>(buf), n).toHex(' '),
                 QByteArray("02 00 02 01 03 00 04 00 00 00"));
        run({"unplug"});
        QVERIFY(!vpad::isPlugged(id));
        // The handle is closed after the unplug, as a real program would do on losing its device.
        // libusb wants handles closed and the list freed before libusb_exit.
        libusb_close(h);
        libusb_free_device_list(list, 1);
        libusb_exit(ctx);
    }

    void eventLines_data()
    {
        QTest::addColumn<vpad::Request>("request");
        QTest::addColumn<bool>("verbose");
        QTest::addColumn<QString>("line");
        // Builds the events that carry no data. An interface of -1 stands for an event of the
        // whole device, whose line has no number.
        auto state = [](Request::Kind kind, int iface) {
            Request r{kind};
            r.interface = iface;
            return r;
        };
        const std::vector<uint8_t> feature{6, 1, 0, 0, 0, 0, 0, 0, 0, 0};
        QTest::addRow("opened") << state(Request::Opened, -1) << false << "opened";
        QTest::addRow("closed") << state(Request::Closed, -1) << false << "closed";
        QTest::addRow("detached") << state(Request::DriverDetached, 1) << false << "detached 1";
        QTest::addRow("claimed") << state(Request::Claimed, 1) << false << "claimed 1";
        QTest::addRow("released") << state(Request::Released, 0) << false << "released 0";
        QTest::addRow("attached") << state(Request::DriverAttached, 1) << false << "attached 1";
        QTest::addRow("open refused") << state(Request::OpenRefused, -1) << false << "open-refused";
        QTest::addRow("feature") << control(0x21, 0x09, 0x0306, feature, 10) << false
                                 << "feature 06 01 00 00 00 00 00 00 00 00";
        QTest::addRow("feature refused")
            << control(0x21, 0x09, 0x0306, feature, LIBUSB_ERROR_PIPE) << false
            << "feature 06 01 00 00 00 00 00 00 00 00 (refused)";
        QTest::addRow("feature timeout") << control(0x21, 0x09, 0x0306, {6}, LIBUSB_ERROR_TIMEOUT)
                                         << false << "feature 06 (timeout)";
        // The high byte of wValue picks the word: 3 gives "feature" in the rows above, 2 gives
        // "set-output" here.
        QTest::addRow("output report")
            << control(0x21, 0x09, 0x0205, {5, 0xaa}, 2) << false << "set-output 05 aa";
        // A read prints just the report id, taken from 0x0306, and not the bytes returned.
        QTest::addRow("get feature")
            << control(0xa1, 0x01, 0x0306, {6, 0}, 2) << false << "get-feature 06";
        // Other control transfers are printed raw: request type, request, value, index and length.
        // The 0001 is the wIndex set by control().
        QTest::addRow("set idle") << control(0x21, 0x0a, 0x0000, {}, 0) << false
                                  << "control 21 0a 0000 0001 0";
        // An empty line means the event is not shown. The value's high byte is 3 here too, but
        // type 0x80 makes this a standard descriptor read and not a feature report.
        QTest::addRow("string read hidden") << control(0x80, 0x06, 0x0302, {}, 16) << false << "";
        QTest::addRow("string read verbose")
            << control(0x80, 0x06, 0x0302, {}, 16) << true << "control 80 06 0302 0001 0";
        Request out{Request::InterruptOut};
        out.data = {1, 2};
        QTest::addRow("interrupt out") << out << false << "out 01 02";
    }

    void eventLines()
    {
        QFETCH(vpad::Request, request);
        QFETCH(bool, verbose);
        QFETCH(QString, line);
        QCOMPARE(QString::fromStdString(vpad::eventLine(request, verbose)), line);
    }

    // The socket file: mode 0600, one live server per path, stale files replaced, removed when
    // the server stops; several commands per connection; quit ends the connection.
    void serverSocket()
    {
        const QString path = dir.filePath("inproc.sock");
        { // a stale socket file left by a crashed process
            // bind() creates the file and close() does not remove it, which leaves a socket file
            // with no listener behind it.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strcpy(addr.sun_path, path.toUtf8().constData());
            QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
            ::close(fd);
        }
        std::string error;
        QVERIFY2(vpad::startControlServer(path.toStdString(), &error), error.c_str());
        struct stat st;
        QCOMPARE(::stat(path.toUtf8().constData(), &st), 0);
        QVERIFY(S_ISSOCK(st.st_mode));
        QCOMPARE(st.st_mode & 0777, 0600u);
        // A free path is refused as well: a process runs at most one control server at a time.
        QVERIFY(!vpad::startControlServer(dir.filePath("other.sock").toStdString(), &error));

        {
            Client c;
            QVERIFY(c.connectTo(path));
            QCOMPARE(c.command("plug"), QString("ok 1"));
            QCOMPARE(c.command("pen 1 2 3"), QString("ok"));
            QCOMPARE(c.command("quit"), QString("ok bye"));
            QCOMPARE(c.line(2000), QString());
            QVERIFY(c.socket.state() != QLocalSocket::ConnectedState ||
                    !c.socket.waitForReadyRead(2000));
        }
        { // a second process finds the path taken
            // This program runs in its own process, so the refusal must come from finding a live
            // listener on the path, not from state shared with the server above.
            Preloaded other(path, VPAD_PROBE, {"--seconds", "1"});
            QVERIFY(other.process.waitForFinished(20000));
            QVERIFY(other.process.readAllStandardError().contains("already listens"));
        }
        vpad::stopControlServer();
        QVERIFY(!QFile::exists(path));

        // The path is free again after the stop, so an ordinary file can take it. Unlike the stale
        // socket above, such a file must make the start fail and not be replaced.
        QFile regular(path);
        QVERIFY(regular.open(QIODevice::WriteOnly));
        regular.close();
        QVERIFY(!vpad::startControlServer(path.toStdString(), &error));
        QVERIFY(QString::fromStdString(error).contains("not a socket"));
    }

    // A separate hidapi program beneath the preload library, watched and driven over the
    // socket: the device sees the open, the feature reports and the close; the program sees
    // the reports, the refused control transfer and the unplug.
    void preloadedProgram()
    {
        Preloaded probe(socketPath(), VPAD_PROBE, {"--seconds", "30"});
        Client watcher, commands;
        QVERIFY(watcher.connectTo(socketPath()));
        QCOMPARE(watcher.command("watch"), QString("ok watching 1"));
        QVERIFY(commands.connectTo(socketPath()));
        // Sent only after the watch was acknowledged, so that the watcher misses none of the
        // events that the program's opens cause.
        probe.process.write("go\n");
        QCOMPARE(probe.outputUntil("feature 10").join('|'),
                 QString("list 0 1-4:1.0|list 1 1-4:1.1|opened|feature 10"));

        QStringList events;
        // Eight is the number of events expected below. If one is missing, line() gives up after
        // 10 seconds and the comparison shows the shorter list.
        while (events.size() < 8) {
            const QString l = watcher.line();
            if (l.isEmpty())
                break;
            events << l;
        }
        // Joined, so that a failure shows which event is missing or out of place.
        QCOMPARE(events.join('|'),
                 QString("opened|closed|opened|closed|opened|detached 1|claimed 1|"
                         "feature 06 01 00 00 00 00 00 00 00 00"));

        // The values arrive low byte first: 100 is 64 00, 200 is c8 00, and 300, or 0x012c, is 2c
        // 01.
        QCOMPARE(commands.command("pen 100 200 300"), QString("ok"));
        QCOMPARE(probe.outputUntil("report 02 00 64 00 c8 00 2c 01 00 00").last(),
                 QString("report 02 00 64 00 c8 00 2c 01 00 00"));
        // Set before the button press, because the program answers the press with a feature report
        // and that transfer is the one to be refused.
        QCOMPARE(commands.command("fault control refused"), QString("ok"));
        QCOMPARE(commands.command("button OK"), QString("ok"));
        QCOMPARE(probe.outputUntil("feature -1").last(), QString("feature -1"));
        // This is the watcher's next unread line, so it also shows that the pen and button reports
        // themselves produced no event.
        QCOMPARE(watcher.line(), QString("feature 06 02 00 00 00 00 00 00 00 00 (refused)"));

        QCOMPARE(commands.command("unplug"), QString("ok"));
        // Keeps the last two lines of everything gathered so far: of eight lines, those at index 6
        // and 7. The size has to be the one after outputUntil has read.
        QCOMPARE(probe.outputUntil("closed").mid(probe.output.size() - 2),
                 (QStringList{"read -1", "closed"}));
        // A braced list is evaluated left to right, so the three reads keep the order of the
        // events. The program still releases, reattaches and closes although the device is gone.
        QCOMPARE((QStringList{watcher.line(), watcher.line(), watcher.line()}),
                 (QStringList{"released 1", "attached 1", "closed"}));
        // The exit must be awaited before the file check below, since the socket is removed only
        // then.
        QVERIFY(probe.process.waitForFinished(10000));
        QCOMPARE(probe.process.exitCode(), 0);
        QVERIFY(!QFile::exists(socketPath())); // removed at exit
    }

    void cli_data()
    {
        // The exit code tells a script what happened: 0 for an ok answer, 1 for an error answer, 2
        // when no server is reached and 64 when no command was given. The last two print nothing
        // on stdout.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("firstLine");
        QTest::addRow("state") << QStringList{"state"} << 0
                               << "ok 1 plugged 1-4 if0=bound if1=bound";
        QTest::addRow("words joined") << QStringList{"pen", "1", "2", "3"} << 0 << "ok";
        QTest::addRow("one argument") << QStringList{"pen 1 2 3"} << 0 << "ok";
        QTest::addRow("error answer")
            << QStringList{"bogus"} << 1 << "error unknown command or arguments: bogus (try help)";
        QTest::addRow("watch for a while")
            << QStringList{"--seconds", "0.5", "watch"} << 0 << "ok watching 1";
        // The environment set in cli() points at a live server, so this row also shows that
        // --socket takes precedence over it.
        QTest::addRow("no server")
            << QStringList{"--socket", "/nonexistent/vpad.sock", "state"} << 2 << "";
        QTest::addRow("no command") << QStringList{} << 64 << "";
    }

    void cli()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, firstLine);
        // A new program per row means a new device, so the state row finds id 1 whatever the other
        // rows did.
        Preloaded probe(socketPath(), VPAD_PROBE, {"--seconds", "20"});
        Client ready;
        // Waits until the server listens; otherwise the tool could run too early and exit with 2.
        // The connection stays open, so the tool is served beside another client.
        QVERIFY(ready.connectTo(socketPath()));
        QProcess ctl;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PADX42_VPAD_SOCKET", socketPath());
        ctl.setProcessEnvironment(env);
        ctl.start(VPADCTL, args);
        QVERIFY(ctl.waitForFinished(20000));
        QCOMPARE(ctl.exitCode(), exitCode);
        // Only the first line is compared, as watch may print events after its answer.
        QCOMPARE(QString::fromUtf8(ctl.readAllStandardOutput()).section('\n', 0, 0), firstLine);
    }

    // The service itself comes up beneath the preload library and its pad answers on the
    // socket.
    void service()
    {
        const QString padx42 = PADX42_BINARY;
        if (padx42.isEmpty() || !QFileInfo(padx42).isExecutable())
            QSKIP("the padx42 binary is not built");
        Preloaded service(socketPath(), padx42, {});
        Client c;
        QVERIFY2(c.connectTo(socketPath(), 20000),
                 service.process.readAllStandardError().constData());
        // Only the beginning is compared: the interface states that follow depend on what the
        // service has done with the pad by then.
        QVERIFY(c.command("state").startsWith("ok 1 plugged 1-4"));
        // Asks for an orderly end first and kills only if that takes more than 10 seconds.
        service.process.terminate();
        if (!service.process.waitForFinished(10000))
            service.process.kill();
    }
};

// Supplies an application object without a GUI, so the test runs where there is no display.
QTEST_GUILESS_MAIN(VpadSocket)
#include "tst_vpad_socket.moc"

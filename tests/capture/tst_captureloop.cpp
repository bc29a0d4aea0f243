#include "capture/padsession.h"
#include "tests/common/firstfailure.h"
#include "tests/common/logcapture.h"
#include "tests/common/padcommands.h"
#include "tests/common/procstats.h"
#include "virtualpad/vpad.h"

#include <QtTest>

#include <QElapsedTimer>
#include <QFile>
#include <QImage>

#include <atomic>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace {

// What the reader raised, as it raised it, and how many feature reports the pad had received at
// each event. Filled on the reader thread.
struct RaisedEvents
{
    std::mutex mutex;
    std::vector<int> codes;
    std::vector<size_t> reportsAtEvent;
    vpad::DeviceId pad = 0;
    // The reader thread's id in /proc/self/task, from its first event.
    std::atomic<pid_t> readerTid{0};

    void raise(PadEvent event)
    {
        readerTid.store(gettid());
        const size_t reports = vpad::featureReports(pad).size();
        std::lock_guard<std::mutex> lock(mutex);
        codes.push_back(int(event));
        reportsAtEvent.push_back(reports);
    }
    QList<int> list()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return QList<int>(codes.begin(), codes.end());
    }
    void clear(vpad::DeviceId padNow)
    {
        std::lock_guard<std::mutex> lock(mutex);
        codes.clear();
        reportsAtEvent.clear();
        pad = padNow;
    }
};
RaisedEvents raised;

QString signPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/sign.png");
}

QImage signImage()
{
    return QImage(signPath()).convertToFormat(QImage::Format_ARGB32);
}

// Opaque black pixels, and pixels with any ink at all.
int inkedPixels(const QImage &image, int minimumAlpha = 1)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) >= minimumAlpha)
                ++count;
    return count;
}

bool opaqueBlack(const QImage &image, int x, int y)
{
    return image.pixel(x, y) == qRgba(0, 0, 0, 255);
}

bool transparent(const QImage &image, int x, int y)
{
    return qAlpha(image.pixel(x, y)) == 0;
}

// Raw pad coordinates of a canvas pixel (the inverse of the mapping, rounded up).
uint16_t rawX(int x)
{
    return uint16_t((x * 10206 + 799) / 800);
}
uint16_t rawY(int y)
{
    return uint16_t((y * 7422 + 479) / 480);
}

// The ink across a vertical cut through a horizontal line: its width in pixels.
double coverageAcross(const QImage &image, int x)
{
    double sum = 0;
    for (int y = 0; y < image.height(); ++y)
        sum += qAlpha(image.pixel(x, y)) / 255.0;
    return sum;
}

void keepFailedImage(const QString &name)
{
    const QString kept = QCoreApplication::applicationDirPath() + QStringLiteral("/failed-") +
                         QString(name).replace(QRegularExpression("[^A-Za-z0-9]+"), "-") +
                         QStringLiteral(".png");
    QFile::remove(kept);
    QFile::copy(signPath(), kept);
}

} // namespace

// Waits until the reader has raised exactly these events.
#define QTRY_EVENTS(...) QTRY_COMPARE_WITH_TIMEOUT(raised.list(), (QList<int> __VA_ARGS__), 5000)

// The reader thread's loop as the pad session runs it: a real PadSession (its open, commands,
// starts and close) on the real hidapi, with the pad on the virtual bus. What the loop raises is
// seen as the reader raises it.
class TestCaptureLoop : public QObject
{
    Q_OBJECT

    vpad::DeviceId pad = 0;
    std::unique_ptr<LogCapture> log;
    std::unique_ptr<PadSession> session;
    uint32_t start = 0; // of the signing that init() began
    // Each function waits for the reader a few times; a fault that breaks them all fails once.
    FirstFailure firstFailure{QStringLiteral("and a fault that fails one fails most")};

    // The CPU time that the reader thread uses over a window in which nothing happens, as a
    // share of one core.
    // -1 when it cannot be read. The reader thread is known by its first event.
    double readerCoreShareOver(int milliseconds)
    {
        const auto cpuNow = [] { return ProcStats::threadCpuSeconds(raised.readerTid.load()); };
        QElapsedTimer wall;
        wall.start();
        const double before = cpuNow();
        QTest::qSleep(milliseconds);
        const double after = cpuNow();
        if (before < 0 || after < 0)
            return -1;
        return (after - before) / (double(wall.nsecsElapsed()) / 1e9);
    }

    // How many times the reader thread went to sleep over a window in which nothing happens:
    // once for each read that waited for a report in vain. -1 when it cannot be read.
    int readerSleepsOver(int milliseconds)
    {
        const auto sleeps = [] {
            QFile status(QStringLiteral("/proc/self/task/%1/status").arg(raised.readerTid.load()));
            if (status.open(QIODevice::ReadOnly))
                for (const QByteArray &line : status.readAll().split('\n'))
                    if (line.startsWith("voluntary_ctxt_switches:"))
                        return line.mid(24).trimmed().toInt();
            return -1;
        };
        const int before = sleeps();
        QTest::qSleep(milliseconds);
        const int after = sleeps();
        return before < 0 || after < 0 ? -1 : after - before;
    }

    QList<int> commands() const { return padCommands(pad); }

    // The reader's thread made known: a cancel, its event raised. The canvas is empty after it.
    void knowTheReader()
    {
        button(vpad::Button::Cancel);
        QTRY_VERIFY(raised.readerTid.load() != 0);
        QTRY_COMPARE(raised.list(), QList<int>{3});
        raised.clear(pad);
    }

    // A new start, served by the reader though the pad does not take its sign command.
    void startServedAgain()
    {
        const uint32_t next = session->startSign(true);
        QTRY_COMPARE(session->requestState().startTaken.load(), next);
        QTRY_VERIFY(log->contains(QStringLiteral("the pad did not take the sign command")));
    }

    void pen(int x, int y, uint16_t pressure)
    {
        QVERIFY(vpad::sendPen(pad, rawX(x), rawY(y), pressure));
    }
    void report(std::vector<uint8_t> bytes) { QVERIFY(vpad::sendReport(pad, 1, bytes)); }
    void button(vpad::Button b) { QVERIFY(vpad::sendButton(pad, b)); }

private slots:
    void init()
    {
        if (const QString why = firstFailure.skipReason(); !why.isEmpty())
            QSKIP(qPrintable(why));
        vpad::reset();
        pad = vpad::plug();
        raised.clear(pad);
        raised.readerTid.store(0);
        QFile::remove(signPath());
        log = std::make_unique<LogCapture>();
        session = std::make_unique<PadSession>();
        // What the reader raises, seen on its own thread as it raises it.
        connect(
            session.get(), &PadSession::raised, this,
            [](PadEvent event, quint32, const QByteArray &) { raised.raise(event); },
            Qt::DirectConnection);
        // Opened as a page's first message opens it: the close command resets the pad.
        QVERIFY(session->TavoOpenDevice().ok());
        // A page's signing: the reports from here on are the signing's once the reader has sent
        // its sign command.
        start = session->startSign(true);
        QTRY_COMPARE(session->requestState().startTaken.load(), start);
        QCOMPARE(commands(), (QList<int>{4, 1}));
    }
    void cleanup()
    {
        firstFailure.note();
        if (QTest::currentTestFailed())
            keepFailedImage(QString::fromLatin1(QTest::currentTestFunction()) + "-" +
                            QString::fromLatin1(QTest::currentDataTag()));
        session.reset();
        log.reset();
    }

    void aLineIsDrawnBetweenTwoReports()
    {
        pen(100, 100, 0);
        pen(700, 300, 1024);
        button(vpad::Button::Confirm);
        QTRY_EVENTS({0, 1});
        QVERIFY(log->contains(QStringLiteral("OK")));

        // The file holds the very bytes that the signing's image is.
        QFile file(signPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray written = file.readAll();
        QTRY_COMPARE(session->lastImage(), written);
        const QByteArray header = written.left(26);
        QCOMPARE(header.mid(16, 8).toHex(), QByteArray("00000320000001a4")); // 800 x 420
        QCOMPARE(int(header[24]), 8);                                        // bits per channel
        QCOMPARE(int(header[25]), 6);                                        // RGBA

        const QImage image = signImage();
        QCOMPARE(image.size(), QSize(800, 420));
        QVERIFY(opaqueBlack(image, 400, 200));
        QVERIFY(opaqueBlack(image, 250, 150));
        QVERIFY(transparent(image, 100, 300));
        QVERIFY(transparent(image, 700, 100));
        QVERIFY(transparent(image, 5, 5));
        // Antialiased edges: partly transparent black.
        const int partial = inkedPixels(image, 1) - inkedPixels(image, 255);
        QVERIFY(partial > 0);
        QVERIFY(session->requestState().Unsign_flage.load());
        QCOMPARE(commands(), (QList<int>{4, 1})); // only the open's close and the start's sign
    }

    void widthFollowsPressure_data()
    {
        QTest::addColumn<int>("pressure");
        QTest::addColumn<double>("width");
        QTest::addRow("170 draws the thinnest line") << 170 << 1.0;
        QTest::addRow("171 draws width 1") << 171 << 1.0;
        QTest::addRow("512 draws width 3") << 512 << 3.0;
        QTest::addRow("1024 draws width 6") << 1024 << 6.0;
    }
    void widthFollowsPressure()
    {
        QFETCH(int, pressure);
        QFETCH(double, width);
        pen(100, 200, 0);
        pen(700, 200, uint16_t(pressure));
        button(vpad::Button::Confirm);
        QTRY_EVENTS({0, 1});
        const QImage image = signImage();
        const double measured = coverageAcross(image, 400);
        QVERIFY2(qAbs(measured - width) < 0.25,
                 qPrintable(QStringLiteral("width %1, expected %2").arg(measured).arg(width)));
    }

    void strokeRules_data()
    {
        // Each case: pen reports as (x, y, pressure) on the canvas, then a confirm.
        QTest::addColumn<QList<QPoint>>("points");
        QTest::addColumn<QList<int>>("pressures");
        QTest::addColumn<QList<int>>("events");
        QTest::addColumn<QList<QPoint>>("inked");
        QTest::addColumn<QList<QPoint>>("blank");
        QTest::addRow("the first report after start only records its point")
            << QList<QPoint>{{100, 100}} << QList<int>{800} << QList<int>{0, 2} << QList<QPoint>{}
            << QList<QPoint>{{100, 100}};
        QTest::addRow("a lifted pen moves the previous point")
            << QList<QPoint>{{100, 100}, {300, 100}, {300, 300}, {500, 300}}
            << QList<int>{0, 800, 0, 800} << QList<int>{0, 1}
            << QList<QPoint>{{200, 100}, {400, 300}} << QList<QPoint>{{300, 200}};
        QTest::addRow("a lift and set-down elsewhere joins the two places")
            << QList<QPoint>{{100, 100}, {200, 100}, {600, 350}} << QList<int>{0, 800, 800}
            << QList<int>{0, 1} << QList<QPoint>{{150, 100}, {400, 225}} << QList<QPoint>{};
        QTest::addRow("a segment ending below row 409 is not drawn, yet counts as drawing")
            << QList<QPoint>{{100, 300}, {400, 415}} << QList<int>{0, 800} << QList<int>{0, 1}
            << QList<QPoint>{} << QList<QPoint>{{250, 357}, {101, 301}};
        QTest::addRow("a segment starting in column 0 is not drawn at all")
            << QList<QPoint>{{0, 200}, {400, 200}} << QList<int>{0, 800} << QList<int>{0, 1}
            << QList<QPoint>{} << QList<QPoint>{{200, 200}, {399, 200}};
    }
    void strokeRules()
    {
        QFETCH(QList<QPoint>, points);
        QFETCH(QList<int>, pressures);
        QFETCH(QList<int>, events);
        QFETCH(QList<QPoint>, inked);
        QFETCH(QList<QPoint>, blank);
        for (int i = 0; i < points.size(); ++i)
            pen(points[i].x(), points[i].y(), uint16_t(pressures[i]));
        button(vpad::Button::Confirm);
        QTRY_COMPARE_WITH_TIMEOUT(raised.list(), events, 5000);
        const QImage image = signImage();
        for (const QPoint &p : inked)
            QVERIFY2(qAlpha(image.pixel(p)) > 128,
                     qPrintable(QStringLiteral("no ink at %1,%2").arg(p.x()).arg(p.y())));
        for (const QPoint &p : blank)
            QVERIFY2(transparent(image, p.x(), p.y()),
                     qPrintable(QStringLiteral("ink at %1,%2").arg(p.x()).arg(p.y())));
        if (inked.isEmpty())
            QCOMPARE(inkedPixels(image), 0);
    }

    // Pixels worked out by hand, not by the canvas code: x = floor(raw x * 800 / 10206),
    // y = floor(raw y * 480 / 7422), width = floor(6 * pressure / 1024), round caps. A line of
    // width w between integer points covers the band w / 2 either side of the line through the
    // pixels' corners, and its caps reach w / 2 beyond each end. Only pixels well inside (opaque
    // black) or well outside (transparent) are checked, and for a width-1 line the two rows that
    // share it, half covered each.
    void handWorkedPixels_data()
    {
        QTest::addColumn<QList<QPoint>>("raw");
        QTest::addColumn<QList<int>>("pressures");
        QTest::addColumn<QList<QPoint>>("opaque");
        QTest::addColumn<QList<QPoint>>("clear");
        QTest::addColumn<QList<QPoint>>("half");
        // raw 1276 -> x 100.02, 2552 -> 200.04; raw 1547 -> y 100.05; 1024 -> width 6: the band
        // is rows 97 to 102, the caps reach columns 97 and 202.
        QTest::addRow("width 6 along row 100, (100,100) to (200,100)")
            << QList<QPoint>{{1276, 1547}, {2552, 1547}} << QList<int>{0, 1024}
            << QList<QPoint>{{150, 97}, {150, 102}, {100, 100}, {200, 100}, {98, 100}, {201, 99}}
            << QList<QPoint>{{150, 96}, {150, 103}, {96, 100}, {203, 100}, {100, 96}}
            << QList<QPoint>{};
        // raw 3828 -> x 300.06; 774 -> y 50.06, 2320 -> y 150.04; 700 -> width 4: columns 298
        // to 301, caps from row 48 to row 151.
        QTest::addRow("width 4 down column 300, (300,50) to (300,150)")
            << QList<QPoint>{{3828, 774}, {3828, 2320}} << QList<int>{0, 700}
            << QList<QPoint>{{298, 100}, {301, 100}, {300, 49}, {299, 150}}
            << QList<QPoint>{{297, 100}, {302, 100}, {300, 47}, {300, 152}} << QList<QPoint>{};
        // raw 10205 -> x 799.92, the last column; 400 -> width 2: columns 798 and 799.
        QTest::addRow("width 2 down the last column, (799,100) to (799,150)")
            << QList<QPoint>{{10205, 1547}, {10205, 2320}} << QList<int>{0, 400}
            << QList<QPoint>{{798, 125}, {799, 125}, {799, 100}}
            << QList<QPoint>{{797, 125}, {799, 98}, {799, 152}} << QList<QPoint>{};
        // raw 6325 -> y 409.05, the last drawable row: rows 408 and 409.
        QTest::addRow("width 2 along the last drawable row, (100,409) to (200,409)")
            << QList<QPoint>{{1276, 6325}, {2552, 6325}} << QList<int>{0, 400}
            << QList<QPoint>{{150, 408}, {150, 409}} << QList<QPoint>{{150, 407}, {150, 410}}
            << QList<QPoint>{};
        // 300 -> width 1: the line through the corners at y 100 covers half of rows 99 and 100.
        QTest::addRow("width 1 along row 100 is shared by rows 99 and 100")
            << QList<QPoint>{{1276, 1547}, {2552, 1547}} << QList<int>{0, 300} << QList<QPoint>{}
            << QList<QPoint>{{150, 98}, {150, 101}} << QList<QPoint>{{150, 99}, {150, 100}};
    }
    void handWorkedPixels()
    {
        QFETCH(QList<QPoint>, raw);
        QFETCH(QList<int>, pressures);
        QFETCH(QList<QPoint>, opaque);
        QFETCH(QList<QPoint>, clear);
        QFETCH(QList<QPoint>, half);
        for (int i = 0; i < raw.size(); ++i)
            QVERIFY(vpad::sendPen(pad, uint16_t(raw[i].x()), uint16_t(raw[i].y()),
                                  uint16_t(pressures[i])));
        button(vpad::Button::Confirm);
        QTRY_EVENTS({0, 1});
        const QImage image = signImage();
        const auto where = [&](const QPoint &p) {
            return QStringLiteral("pixel %1,%2 is %3")
                .arg(p.x())
                .arg(p.y())
                .arg(image.pixelColor(p).name(QColor::HexArgb));
        };
        for (const QPoint &p : opaque)
            QVERIFY2(opaqueBlack(image, p.x(), p.y()), qPrintable(where(p) + ", not opaque black"));
        for (const QPoint &p : clear)
            QVERIFY2(transparent(image, p.x(), p.y()), qPrintable(where(p) + ", not transparent"));
        for (const QPoint &p : half) {
            const int alpha = qAlpha(image.pixel(p));
            QVERIFY2(alpha >= 96 && alpha <= 160 && (image.pixel(p) & 0xffffff) == 0,
                     qPrintable(where(p) + ", not half-transparent black"));
        }
    }

    void buttons_data()
    {
        // Before the button: a stroke from (100,100) to (400,200) is drawn.
        QTest::addColumn<QString>("sequence");
        QTest::addColumn<QList<int>>("events");
        QTest::addColumn<bool>("imageHasStroke");
        QTest::addColumn<int>("signCommands");
        QTest::addRow("confirm after drawing: 0 then 1")
            << "draw OK" << QList<int>{0, 1} << true << 0;
        QTest::addRow("confirm with nothing drawn saves a blank image, sends sign, then 2")
            << "OK" << QList<int>{0, 2} << false << 1;
        QTest::addRow("second confirm with nothing drawn since the first")
            << "draw OK OK" << QList<int>{0, 1, 0, 2} << false << 1;
        QTest::addRow("cancel clears and raises 3")
            << "draw CNCL OK" << QList<int>{3, 0, 2} << false << 1;
        QTest::addRow("clear clears with no event")
            << "draw CL OK" << QList<int>{0, 2} << false << 1;
        QTest::addRow("after a button, the next pressed report draws no line but counts")
            << "draw CL pen OK" << QList<int>{0, 1} << false << 0;
        QTest::addRow("lines are drawn again from the report after it")
            << "CL pen pen OK" << QList<int>{0, 1} << true << 0;
        QTest::addRow("a short confirm takes its pressure from the report before it")
            << "draw OK4 OK" << QList<int>{0, 1, 0, 1} << false << 0;
    }
    void buttons()
    {
        QFETCH(QString, sequence);
        QFETCH(QList<int>, events);
        QFETCH(bool, imageHasStroke);
        QFETCH(int, signCommands);
        bool firstPen = true;
        for (const QString &step : sequence.split(' ')) {
            if (step == "draw") {
                pen(100, 100, 0);
                pen(400, 200, 900);
            } else if (step == "pen") {
                pen(firstPen ? 100 : 400, firstPen ? 100 : 200, 900);
                firstPen = false;
            } else if (step == "OK") {
                button(vpad::Button::Confirm);
            } else if (step == "OK4") {
                report({0x02, 0x80, 'O', 'K'});
            } else if (step == "CL") {
                button(vpad::Button::Clear);
            } else if (step == "CNCL") {
                button(vpad::Button::Cancel);
            }
            QVERIFY(vpad::waitForHostIdle(pad, 1, 2000));
        }
        QTRY_COMPARE_WITH_TIMEOUT(raised.list(), events, 5000);
        const QImage image = signImage();
        QCOMPARE(image.size(), QSize(800, 420));
        QCOMPARE(qAlpha(image.pixel(250, 150)) > 128, imageHasStroke);
        if (!imageHasStroke)
            QCOMPARE(inkedPixels(image), 0);
        // The open's close and the start's sign command, then the sign command for each
        // confirm with nothing drawn, sent between events 0 and 2.
        QList<int> expected{4};
        for (int i = 0; i < 1 + signCommands; ++i)
            expected << 1;
        QCOMPARE(commands(), expected);
        std::lock_guard<std::mutex> lock(raised.mutex);
        for (size_t i = 0; i < raised.codes.size(); ++i) {
            if (raised.codes[i] == 2)
                QCOMPARE(raised.reportsAtEvent[i], raised.reportsAtEvent[i - 1] + 1);
            if (raised.codes[i] == 1)
                QCOMPARE(raised.reportsAtEvent[i], raised.reportsAtEvent[i - 1]);
        }
    }

    void reportsWithOtherIdsAreSkipped()
    {
        pen(100, 100, 0);
        report({0x01, 0x80, 'O', 'K', 0, 0, 0, 0});
        report({0x03, 0x00, 0x10, 0x27, 0x10, 0x10, 0x00, 0x04});
        pen(400, 200, 900);
        button(vpad::Button::Confirm);
        QTRY_EVENTS({0, 1});
        // The line joins the two pen reports: the skipped ones moved nothing.
        QVERIFY(qAlpha(signImage().pixel(250, 150)) > 128);
    }

    // The commands that ask something of the reader once the pad has taken them, sent after a
    // stroke: what the pad receives, the file they leave, and the confirm after them.
    void requests_data()
    {
        QTest::addColumn<QList<int>>("sent"); // PadCommand codes, in order
        QTest::addColumn<bool>("saved");      // the signature image file is written
        QTest::addColumn<bool>("fileHasStroke");
        QTest::addColumn<QList<int>>("eventsAtConfirm");
        QTest::addRow("the complete command writes the file and clears the canvas")
            << QList<int>{3} << true << true << QList<int>{0, 1};
        QTest::addRow("the resign command, then the complete command, give a blank file")
            << QList<int>{2, 3} << true << false << QList<int>{0, 1};
        QTest::addRow("the close command clears the canvas and marks it unsigned")
            << QList<int>{4} << false << false << QList<int>{0, 2};
        QTest::addRow("the resign command clears the canvas")
            << QList<int>{2} << false << false << QList<int>{0, 1};
    }
    void requests()
    {
        QFETCH(QList<int>, sent);
        QFETCH(bool, saved);
        QFETCH(bool, fileHasStroke);
        QFETCH(QList<int>, eventsAtConfirm);
        pen(100, 100, 0);
        pen(400, 200, 900);
        QVERIFY(vpad::waitForHostIdle(pad, 1, 2000));
        QTRY_VERIFY(!session->requestState().Unsign_flage.load());
        for (int command : sent)
            QVERIFY(session->TavoSetCmdToDevice(PadCommand(command)));
        QCOMPARE(commands(), QList<int>({4, 1}) + sent);
        const PadRequests &requests = session->requestState();
        QTRY_VERIFY(!requests.bClear.load() && !requests.bSave.load() && !requests.bClose.load());
        QCOMPARE(QFile::exists(signPath()), saved);
        if (saved) {
            QCOMPARE(qAlpha(signImage().pixel(250, 150)) > 128, fileHasStroke);
            QFile::remove(signPath());
        }
        QVERIFY(raised.list().isEmpty());
        // Whatever the command, the canvas is blank afterwards.
        button(vpad::Button::Confirm);
        QTRY_COMPARE_WITH_TIMEOUT(raised.list(), eventsAtConfirm, 5000);
        QCOMPARE(inkedPixels(signImage()), 0);
    }

    void stopLosesTheStrokes()
    {
        pen(100, 100, 0);
        pen(400, 200, 900);
        QVERIFY(vpad::waitForHostIdle(pad, 1, 2000));
        QTRY_VERIFY(!session->requestState().Unsign_flage.load());
        session->TavoCloseDevice();
        QVERIFY(!vpad::isOpen(pad));
        QVERIFY(!QFile::exists(signPath()));
        QVERIFY(raised.list().isEmpty());
    }

    // Closing while the reader handles a confirm whose sign command takes the pad's whole
    // time-out: the close returns only once the confirm has been handled to its end.
    void closeWaitsForAConfirmInProgress()
    {
        vpad::setControlFault(pad, vpad::Fault::Timeout);
        button(vpad::Button::Confirm);
        QTRY_COMPARE(raised.list(), QList<int>{0});
        session->TavoCloseDevice();
        QCOMPARE(raised.list(), (QList<int>{0, 2}));
    }

    // Unplugged, the pad takes no command, and the reader still serves the session: a new start
    // (its sign command not taken) and the close.
    void unpluggedPadKeepsServingRequestsAndStop()
    {
        pen(100, 100, 0);
        pen(400, 200, 900);
        QVERIFY(vpad::waitForHostIdle(pad, 1, 2000));
        QTRY_VERIFY(!session->requestState().Unsign_flage.load());
        vpad::unplug(pad);
        QVERIFY(!session->TavoSetCmdToDevice(PadCommand::Complete)); // nothing asked
        QVERIFY(session->padGone());
        QVERIFY(!QFile::exists(signPath()));
        startServedAgain();
        session->TavoCloseDevice();
        QVERIFY(raised.list().isEmpty());
    }

    // A reader with nothing to read sleeps in its waits: with the pad open and the pen idle, and
    // after the pad is pulled out (hidapi then answers every read at once). A reader that
    // polled without waiting would keep a whole core busy in either case.
    void anIdleReaderSleeps()
    {
        knowTheReader();
        pen(100, 100, 0);
        pen(400, 200, 900);
        QVERIFY(vpad::waitForHostIdle(pad, 1, 2000));
        QTRY_VERIFY(!session->requestState().Unsign_flage.load());
        const double idle = readerCoreShareOver(1500);
        QVERIFY2(idle >= 0 && idle < 0.1, qPrintable(QStringLiteral("pad open: %1").arg(idle)));
        // By now each read waits the longest, 50 ms: about 20 reads a second, not 200.
        const int reads = readerSleepsOver(1000);
        QVERIFY2(reads >= 5 && reads <= 40,
                 qPrintable(QStringLiteral("%1 reads in a second, pad open").arg(reads)));

        vpad::unplug(pad);
        QTRY_VERIFY(session->padGone());
        const double gone = readerCoreShareOver(1500);
        QVERIFY2(gone >= 0 && gone < 0.1, qPrintable(QStringLiteral("unplugged: %1").arg(gone)));

        // And it still serves a request and the stop.
        startServedAgain();
        session->TavoCloseDevice();
    }

    // A request set while the reader waits is served before a report that arrives after it: the
    // resign command's clear, asked first, wipes the canvas, and the line that the next report
    // draws stays.
    void aRequestGoesBeforeALaterReport()
    {
        for (int round = 0; round < 5; ++round) {
            pen(100, 100, 0);
            pen(400, 200, 900);
            QVERIFY(vpad::waitForHostIdle(pad, 1, 2000));
            QTRY_VERIFY(!session->requestState().Unsign_flage.load());
            // Long enough for the reader's wait to have grown to its longest.
            QTest::qSleep(150);
            QVERIFY(session->TavoSetCmdToDevice(PadCommand::Resign));
            pen(700, 200, 900);
            button(vpad::Button::Confirm);
            QTRY_COMPARE_WITH_TIMEOUT(raised.list().size(), 2 * (round + 1), 5000);
            const QImage image = signImage();
            const QString where = QStringLiteral("round %1").arg(round);
            QVERIFY2(transparent(image, 250, 150), qPrintable(where));
            QVERIFY2(opaqueBlack(image, 550, 200), qPrintable(where));
        }
    }

    // A close right after the open: the reader, which may not have begun its first pass yet,
    // ends within its longest wait (50 ms; a loaded machine is given a second), and the pad is
    // free for the next open.
    void aCloseRightAfterTheOpenEndsAtOnce()
    {
        session->TavoCloseDevice();
        for (int round = 0; round < 10; ++round) {
            QVERIFY(session->TavoOpenDevice().ok());
            QElapsedTimer closing;
            closing.start();
            session->TavoCloseDevice();
            QVERIFY2(
                closing.elapsed() < 50 + 1000,
                qPrintable(QStringLiteral("round %1: %2 ms").arg(round).arg(closing.elapsed())));
            QVERIFY(!vpad::isOpen(pad));
        }
    }
};

QTEST_MAIN(TestCaptureLoop)
#include "tst_captureloop.moc"

// The virtual pad window on a real X display, driven with xdotool as a person drives it with a
// mouse: a drag in the writing area and a click on its OK button must reach the real service as
// pen and button reports, and the page must receive the drag as the signature.
#include "capture/penmapping.h"
#include "tests/common/service.h"
#include "tests/common/wsclient.h"

#include <QtTest>

#include <QImage>
#include <QLineF>
#include <QProcess>
#include <QStandardPaths>

#include <cmath>

namespace {
// Drives the whole chain once: xdotool moves the mouse over the window, the window passes pen and
// button input to the service, and a web page client receives the finished image. The window
// prints where its parts are, layout() reads that, and the same rectangle yields both the mouse
// path and, through toImage(), the pixels where ink is expected. initTestCase() must have the
// service running before the window starts, because the window connects to the service's socket.
const QString kOk = QStringLiteral("{\"typeName\":\"TavoOK\"}");
const QString kImagePrefix = QStringLiteral("{\"typeName\":\"TavoSignBase64\",\"message\":\"");

// Where the window says its writing area and buttons are on the screen.
struct Layout
{
    // Both are null rectangles, of width 0, until the window has printed their lines;
    // initTestCase() waits on that.
    QRect area, ok;
};

// False if the program can't be started, takes more than 20 s or exits with an error. The sleeps
// in a command list count towards that time.
bool xdotool(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    return process.waitForFinished(20000) && process.exitCode() == 0;
}

// A screen point of the writing area to the image pixel the service draws it at, as the window
// and then the service map it.
QPoint toImage(const QRect &area, QPoint screen)
{
    // The point is first scaled to pad units, then cut to whole numbers as a report carries them.
    // A point 100 pixels into an area 500 wide gives 100 / 500 * 10206 = 2041.2, so mapX() gets
    // 2041.
    const double x = double(screen.x() - area.x()) / area.width() * 10206;
    const double y = double(screen.y() - area.y()) / area.height() * 7422;
    return QPoint(mapX(uint16_t(x)), mapY(uint16_t(y)));
}

double distanceToSegment(QPointF p, QPointF a, QPointF b)
{
    const QPointF d = b - a;
    const double length2 = QPointF::dotProduct(d, d);
    // t is the place along the segment nearest to p, held between its two ends. For the segment
    // (0,0)-(10,0) and the point (13,4) it is 1.3, cut to 1, so the distance is 5, measured to the
    // end point. A segment of length 0 would divide by zero and is treated as its first point.
    const double t =
        length2 == 0 ? 0 : std::clamp(QPointF::dotProduct(p - a, d) / length2, 0.0, 1.0);
    return QLineF(p, a + t * d).length();
}
} // namespace

class TestVpadWindow : public QObject
{
    Q_OBJECT

    Service service;
    PadWatch watch;
    ChildProcess window;
    // Keeps all the window has printed; layout() reads it again from the start on each call.
    QString windowOutput;

    // Reads lines of the form "geometry NAME X Y WIDTH HEIGHT" and skips everything else. A later
    // line replaces an earlier one of the same name, so the result is the latest position printed.
    Layout layout() const
    {
        Layout l;
        for (const QString &line : windowOutput.split('\n')) {
            const QStringList f = line.split(' ');
            if (f.size() != 6 || f[0] != QLatin1String("geometry"))
                continue;
            const QRect r(f[2].toInt(), f[3].toInt(), f[4].toInt(), f[5].toInt());
            if (f[1] == QLatin1String("area"))
                l.area = r;
            else if (f[1] == QLatin1String("OK"))
                l.ok = r;
        }
        return l;
    }

private slots:
    void initTestCase()
    {
        // A skip in initTestCase() skips the tests of the class as well.
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("no X display: run through desktop.sh");
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            QSKIP("xdotool is not installed");
        QVERIFY2(service.start(), qPrintable(service.log()));
        QVERIFY(watch.open(service.socketPath()));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Forces the X11 platform, since xdotool can only drive a window on the X display.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("PADX42_VPAD_SOCKET"), service.socketPath());
        window.setProcessEnvironment(env);
        // Errors go straight to the test's own output, which leaves standard output for the lines
        // that are parsed.
        window.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Connected before the start, so no early output is missed. The handler runs from the
        // event loop, which the QTRY macros below keep going while they wait.
        connect(&window, &QProcess::readyReadStandardOutput, this,
                [this] { windowOutput += QString::fromUtf8(window.readAllStandardOutput()); });
        window.start(QStringLiteral(PADX42_VPAD_WINDOW), {QStringLiteral("--print-geometry")});
        QVERIFY(window.waitForStarted(5000));
        QTRY_VERIFY_WITH_TIMEOUT(windowOutput.contains(QLatin1String("connected\n")), 10000);
        // Being connected does not mean the geometry has arrived, so both rectangles are waited
        // for separately.
        QTRY_VERIFY_WITH_TIMEOUT(layout().area.width() > 300 && layout().ok.width() > 0, 10000);
    }
    void cleanupTestCase()
    {
        // The window is asked to close and killed only if it has not done so within 5 s. It goes
        // before the service it is connected to.
        if (window.state() != QProcess::NotRunning) {
            window.terminate();
            if (!window.waitForFinished(5000))
                window.kill();
            window.waitForFinished(5000);
        }
        service.stop();
    }

    // An L-shaped drag: the horizontal leg checks x, the vertical leg y, of the whole mapping.
    void dragBecomesTheSignature()
    {
        WsClient page;
        QVERIFY(page.open(12349));
        page.send(QStringLiteral("TavoStartSign"));
        // The drag must not begin until the service has sent the pad its commands for the new
        // signature.
        QTRY_COMPARE(watch.commands(), (QList<int>{4, 1}));

        const Layout l = layout();
        const QRect a = l.area;
        // In an area of 500 by 300 at the origin the corners are (100,90), (400,90) and (400,210),
        // well away from the edges.
        const QPoint corners[3] = {{a.x() + a.width() / 5, a.y() + a.height() * 3 / 10},
                                   {a.x() + a.width() * 4 / 5, a.y() + a.height() * 3 / 10},
                                   {a.x() + a.width() * 4 / 5, a.y() + a.height() * 7 / 10}};
        // The whole drag is one xdotool command line, so a single process presses, moves and
        // releases with the pauses in between.
        QStringList drag{QStringLiteral("mousemove"),
                         QString::number(corners[0].x()),
                         QString::number(corners[0].y()),
                         QStringLiteral("sleep"),
                         QStringLiteral("0.1"),
                         QStringLiteral("mousedown"),
                         QStringLiteral("1")};
        // Each leg goes in 25 steps, 20 ms apart. Counting starts at 1 because the pointer is
        // already at the leg's first corner, and step 25 lands exactly on the next.
        for (int leg = 0; leg < 2; ++leg) {
            for (int i = 1; i <= 25; ++i) {
                const QPoint p = corners[leg] + (corners[leg + 1] - corners[leg]) * i / 25;
                drag << QStringLiteral("mousemove") << QString::number(p.x())
                     << QString::number(p.y()) << QStringLiteral("sleep") << QStringLiteral("0.02");
            }
        }
        drag << QStringLiteral("sleep") << QStringLiteral("0.1") << QStringLiteral("mouseup")
             << QStringLiteral("1");
        QVERIFY(xdotool(drag));
        // The click waits 0.2 s after the button was released, so it comes as an action separate
        // from the drag.
        const QPoint okCenter = l.ok.center();
        QVERIFY(
            xdotool({QStringLiteral("sleep"), QStringLiteral("0.2"), QStringLiteral("mousemove"),
                     QString::number(okCenter.x()), QString::number(okCenter.y()),
                     QStringLiteral("click"), QStringLiteral("1")}));

        QTRY_COMPARE_WITH_TIMEOUT(page.received.size(), 2, 10000);
        QCOMPARE(page.received[0], kOk);
        QVERIFY(page.received[1].startsWith(kImagePrefix));
        // What remains after the prefix ends in a quote and a closing brace; chopped(2) takes them
        // off the base64 text.
        const QString base64 = page.received[1].mid(kImagePrefix.size()).chopped(2);
        // Converted to a format with an alpha channel, because the checks below take any pixel
        // that is not fully transparent as ink.
        const QImage image = QImage::fromData(QByteArray::fromBase64(base64.toLatin1()), "PNG")
                                 .convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(image.size(), QSize(800, 420));

        const QPointF p0 = toImage(a, corners[0]), p1 = toImage(a, corners[1]),
                      p2 = toImage(a, corners[2]);
        // Along both legs, every few pixels, ink lies within two pixels.
        for (int leg = 0; leg < 2; ++leg) {
            const QPointF from = leg == 0 ? p0 : p1, to = leg == 0 ? p1 : p2;
            for (int i = 0; i <= 20; ++i) {
                // 21 points per leg, both ends included. Around each a square of 5 by 5 pixels is
                // searched, which leaves room for rounding and for the line's exact position.
                const QPointF p = from + (to - from) * i / 20.0;
                bool inked = false;
                for (int dy = -2; dy <= 2 && !inked; ++dy)
                    for (int dx = -2; dx <= 2 && !inked; ++dx)
                        inked = qAlpha(image.pixel(int(p.x()) + dx, int(p.y()) + dy)) > 0;
                QVERIFY2(inked, qPrintable(QStringLiteral("no ink near %1,%2 on leg %3")
                                               .arg(p.x())
                                               .arg(p.y())
                                               .arg(leg)));
            }
        }
        // And nowhere else.
        int stray = 0;
        // Ink counts as stray when it is more than 6 pixels from both legs, which allows for the
        // width of the line. Taking the smaller distance lets the corner belong to either leg.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) > 0 &&
                    std::min(distanceToSegment(QPointF(x, y), p0, p1),
                             distanceToSegment(QPointF(x, y), p1, p2)) > 6)
                    ++stray;
        QCOMPARE(stray, 0);

        // Pictures are kept only when a folder is named and the import program is found; the
        // signature is saved under the same condition although it does not need that program. A
        // check that failed above has already left the test, so they show a passing run.
        const QString shots = qEnvironmentVariable("PADX42_ARTIFACTS");
        if (!shots.isEmpty() &&
            !QStandardPaths::findExecutable(QStringLiteral("import")).isEmpty()) {
            QDir().mkpath(shots);
            QProcess::execute(QStringLiteral("import"),
                              {QStringLiteral("-window"), QStringLiteral("root"),
                               shots + QStringLiteral("/desktop.png")});
            image.save(shots + QStringLiteral("/signature.png"));
        }
    }
};

QTEST_GUILESS_MAIN(TestVpadWindow)
#include "tst_vpadwindow.moc"

#include "tests/common/firstfailure.h"
#include "tests/common/replies.h"
#include "tests/common/service.h"
#include "tests/common/strokes.h"
#include "tests/common/wsclient.h"

#include <QtTest>

#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

namespace {
const quint16 kPort = 12349;

using strokes::imageFromReply;
using strokes::Sample;

// The protocol-2 messages, written out here rather than taken from the code under test.
const QString kPadxClear = QStringLiteral(R"({"typeName":"PadxClear"})");

struct Point
{
    int x, y, p;
    double t;
};

QJsonObject object(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

QString typeOf(const QString &text)
{
    return object(text).value(QLatin1String("typeName")).toString();
}

QList<Point> pointsOf(const QString &text)
{
    QList<Point> points;
    for (const QJsonValue &v : object(text).value(QLatin1String("points")).toArray()) {
        const QJsonArray a = v.toArray();
        points.append(
            {a.at(0).toInt(-1), a.at(1).toInt(-1), a.at(2).toInt(-1), a.at(3).toDouble(-1)});
    }
    return points;
}

// The ink of the messages in order, each point once.
QList<Point> inkOf(const QStringList &messages)
{
    QList<Point> ink;
    for (const QString &m : messages)
        if (typeOf(m) == QLatin1String("PadxInk"))
            ink += pointsOf(m);
    return ink;
}

// "" when the points carry exactly the samples' values, in order; else where they differ.
QString differenceFromSamples(const QList<Point> &points, const QList<Sample> &samples)
{
    for (int i = 0; i < qMin(points.size(), samples.size()); ++i)
        if (points[i].x != samples[i].x || points[i].y != samples[i].y ||
            points[i].p != samples[i].pressure)
            return QStringLiteral("point %1 is %2 %3 %4, the pad sent %5 %6 %7")
                .arg(i)
                .arg(points[i].x)
                .arg(points[i].y)
                .arg(points[i].p)
                .arg(samples[i].x)
                .arg(samples[i].y)
                .arg(samples[i].pressure);
    if (points.size() != samples.size())
        return QStringLiteral("%1 points for %2 reports").arg(points.size()).arg(samples.size());
    return QString();
}

bool samePoints(const QList<Point> &a, const QList<Point> &b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i)
        if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].p != b[i].p || a[i].t != b[i].t)
            return false;
    return true;
}

QList<Sample> samplesOf(const QList<Point> &points)
{
    QList<Sample> samples;
    for (const Point &p : points)
        samples.append({uint16_t(p.x), uint16_t(p.y), uint16_t(p.p)});
    return samples;
}

int differingPixels(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return -1;
    int differing = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            differing += a.pixel(x, y) != b.pixel(x, y);
    return differing;
}
} // namespace

// Protocol 2 on the real program and the virtual pad, with a page that opens /v2; and a page of
// today's protocol beside it, which must see exactly today's messages. The functions run in
// order on one service.
class TestLiveInk : public QObject
{
    Q_OBJECT

    Service service;
    PadWatch watch;
    std::unique_ptr<WsClient> page;
    QList<Sample> signature;
    // The functions run in order on one service; after a failure the later ones would start
    // from whatever state it left.
    FirstFailure firstFailure{QStringLiteral("and the functions after it start from what it left")};

    bool play(const QList<Sample> &samples)
    {
        const QString path = QDir::temp().filePath(
            QStringLiteral("padx42-p2-%1.txt").arg(QCoreApplication::applicationPid()));
        if (!strokes::write(path, samples))
            return false;
        const QString answer = service.pad(QStringLiteral("play ") + path + QStringLiteral(" 200"));
        QFile::remove(path);
        return answer.startsWith(QLatin1String("ok"));
    }

    // Waits until a message of the type has come; its index, or -1.
    int waitFor(const QString &type, int from = 0, int timeoutMs = 10000)
    {
        int found = -1;
        (void)QTest::qWaitFor(
            [&] {
                for (int i = from; i < page->received.size(); ++i)
                    if (typeOf(page->received[i]) == type)
                        return (found = i) >= 0;
                return false;
            },
            timeoutMs);
        return found;
    }

private slots:
    void initTestCase()
    {
        signature = strokes::load(QStringLiteral(PADX42_STROKES));
        QVERIFY2(signature.size() > 100, PADX42_STROKES);
        QVERIFY2(service.start(), qPrintable(service.log()));
        QVERIFY(watch.open(service.socketPath()));
    }
    void cleanupTestCase()
    {
        page.reset();
        service.stop();
        const QString log = service.log();
        QVERIFY2(!Service::hasSanitizerReport(log), qPrintable(log.right(4000)));
    }
    void init()
    {
        if (const QString why = firstFailure.skipReason(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }
    void cleanup() { firstFailure.note(); }

    // A page that did not ask for /v2, and one that asked for another path, get today's
    // messages and nothing else, ink or hello.
    void todaysPageGetsTodaysMessages_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addRow("root") << "/";
        QTest::addRow("a path that only begins with /v2") << "/v2/";
    }
    void todaysPageGetsTodaysMessages()
    {
        QFETCH(QString, path);
        WsClient today;
        QVERIFY(today.open(kPort, path));
        // The pad opens, and plays only once it has taken the sign command: what reached the
        // service before that is no part of the signing.
        const int commands = watch.commands().size();
        const int served = service.startsServed();
        today.send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(watch.commands().mid(commands), (QList<int>{4, 1}));
        QTRY_COMPARE(service.startsServed(), served + 1);
        QVERIFY(play(signature.mid(0, 300)));
        QCOMPARE(service.pad(QStringLiteral("button CL")), QStringLiteral("ok"));
        QCOMPARE(service.pad(QStringLiteral("button CNCL")), QStringLiteral("ok"));
        QTRY_COMPARE(today.received, QStringList{kCancel});
        QVERIFY(play(signature.mid(300, 300)));
        QCOMPARE(service.pad(QStringLiteral("button OK")), QStringLiteral("ok"));
        QTRY_COMPARE_WITH_TIMEOUT(today.received.size(), 3, 10000);
        QCOMPARE(today.received[1], kOk);
        QVERIFY(today.received[2].startsWith(kImagePrefix));
        QVERIFY(imageFromReply(today.received[2]) == strokes::render(signature.mid(300, 300)));
        today.send(QStringLiteral("TavoCloseSign"));
        QTRY_COMPARE(today.received.size(), 4);
        QCOMPARE(today.received[3], kError);
        today.send(QStringLiteral("TavoCloseSocket"));
        QTRY_VERIFY(today.isDisconnected);
        QCOMPARE(today.closeCode, 1000);
        QCOMPARE(today.received.size(), 4);
        QTRY_COMPARE(watch.events.last(), QStringLiteral("closed"));
    }

    void helloComesFirst()
    {
        page = std::make_unique<WsClient>();
        QVERIFY(page->open(kPort, QStringLiteral("/v2?from=test")));
        QTRY_COMPARE(page->received.size(), 1);
        QCOMPARE(
            page->received[0],
            QStringLiteral(
                R"({"typeName":"PadxHello","version":"%1","protocol":2,"canvas":{"width":800,"height":420},)"
                R"("pad":{"vendorId":%2,"productId":%3,"attached":true},"mapping":{"rawMaxX":10206,)"
                R"("scaleX":800,"rawMaxY":7422,"scaleY":480,"pressureScale":0.0009765625,)"
                R"("widthFactor":6,"drawable":{"minX":1,"minY":1,"maxX":799,"maxY":409}}})")
                .arg(QStringLiteral(PADX42_VERSION))
                .arg(PADX42_VENDOR_ID)
                .arg(PADX42_PRODUCT_ID));
        page->received.clear();
    }

    // The recorded signature: the ink is every report the pad sent, once and in order, before
    // TavoOK; the data after the image is the same; drawn apart from the service's code it is
    // the golden image.
    void wholeSigning()
    {
        // Every report is played after the pad has taken the sign command.
        const int commands = watch.commands().size();
        const int served = service.startsServed();
        page->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(watch.commands().mid(commands), (QList<int>{4, 1}));
        QTRY_COMPARE(service.startsServed(), served + 1);
        QElapsedTimer playing;
        playing.start();
        QVERIFY(play(signature));
        QCOMPARE(service.pad(QStringLiteral("button OK")), QStringLiteral("ok"));
        const int data = waitFor(QStringLiteral("PadxSignData"));
        const qint64 playedMs = playing.elapsed();
        QVERIFY2(data >= 0, qPrintable(page->received.join('\n').left(2000)));
        QCOMPARE(data, page->received.size() - 1);
        QCOMPARE(page->received[data - 2], kOk);
        QVERIFY(page->received[data - 1].startsWith(kImagePrefix));
        const QStringList beforeOk = page->received.mid(0, data - 2);
        for (const QString &m : beforeOk)
            QCOMPARE(typeOf(m), QStringLiteral("PadxInk"));
        const QList<Point> ink = inkOf(beforeOk);
        const QString fromPad = differenceFromSamples(ink, signature);
        QVERIFY2(fromPad.isEmpty(), qPrintable(fromPad));
        for (int i = 0; i < ink.size(); ++i)
            QVERIFY2(ink[i].t >= 0 && (i == 0 || ink[i].t >= ink[i - 1].t),
                     qPrintable(QStringLiteral("t of point %1: %2").arg(i).arg(ink[i].t)));
        // Batched: at most one message every 8 ms while the reports come (400 a second here).
        QVERIFY2(beforeOk.size() <= playedMs / 8 + 2,
                 qPrintable(QStringLiteral("%1 ink messages in %2 ms for %3 reports")
                                .arg(beforeOk.size())
                                .arg(playedMs)
                                .arg(ink.size())));

        const QList<Point> points = pointsOf(page->received[data]);
        QVERIFY(samePoints(points, ink));
        QCOMPARE(object(page->received[data]).value(QLatin1String("dropped")).toInt(-1), 0);

        // The data drawn by the project's reference drawer is the golden image, and the image.
        QTemporaryDir dir;
        const QString strokeFile = dir.filePath(QStringLiteral("data.txt"));
        const QString drawn = dir.filePath(QStringLiteral("data.png"));
        QVERIFY(strokes::write(strokeFile, samplesOf(points)));
        QCOMPARE(QProcess::execute(QStringLiteral(PADX42_DRAW_REFERENCE), {strokeFile, drawn}), 0);
        const QImage fromData = QImage(drawn).convertToFormat(QImage::Format_ARGB32);
        const QImage image = imageFromReply(page->received[data - 1]);
        QCOMPARE(differingPixels(fromData, image), 0);
        if (!QStringLiteral(PADX42_GOLDEN).isEmpty()) {
            const QImage golden =
                QImage(QStringLiteral(PADX42_GOLDEN)).convertToFormat(QImage::Format_ARGB32);
            QCOMPARE(differingPixels(fromData, golden), 0);
        }
        page->received.clear();
    }

    // The clear button and the page's clear are told; the data after them draws exactly the
    // image, which holds only what came after the last clear.
    void clears()
    {
        const int third = signature.size() / 3;
        QVERIFY(play(signature.mid(0, third)));
        QCOMPARE(service.pad(QStringLiteral("button CL")), QStringLiteral("ok"));
        QVERIFY(waitFor(QStringLiteral("PadxClear")) >= 0);
        QVERIFY(play(signature.mid(third, third)));
        // The pad's reports and the page's clear reach the reader by different ways: the clear
        // goes once the page has all the ink so far, or the last reports could come after it.
        QTRY_COMPARE(inkOf(page->received).size(), 2 * third);
        page->send(kPadxClear);
        int clear = -1;
        QTRY_VERIFY((clear = page->received.lastIndexOf(kPadxClear)) > 0 &&
                    page->received.count(kPadxClear) == 2);
        const QList<Sample> last = signature.mid(2 * third);
        QVERIFY(play(last));
        QCOMPARE(service.pad(QStringLiteral("button OK")), QStringLiteral("ok"));
        const int data = waitFor(QStringLiteral("PadxSignData"));
        QVERIFY(data > clear);
        const QList<Point> ink = inkOf(page->received);
        QCOMPARE(ink.size(), signature.size());
        const QString fromPad = differenceFromSamples(ink, signature);
        QVERIFY2(fromPad.isEmpty(), qPrintable(fromPad));
        const QList<Point> afterClear = inkOf(page->received.mid(clear + 1));
        const QList<Point> points = pointsOf(page->received[data]);
        QVERIFY(samePoints(points, afterClear));
        QCOMPARE(samplesOf(points).size(), last.size());
        const QImage image = imageFromReply(page->received[data - 1]);
        QCOMPARE(differingPixels(image, strokes::render(samplesOf(points))), 0);
        QVERIFY(differingPixels(image, strokes::render(signature)) > 0);
        page->received.clear();
    }

    // A protocol-2 message the service does not know: PadxError, and nothing else happens, even
    // when it holds a keyword.
    void unknownMessageChangesNothing()
    {
        const int commands = watch.commands().size();
        page->send(QStringLiteral(R"({"typeName":"PadxFoo","note":"TavoCloseSocket"})"));
        QTRY_COMPARE(page->received.size(), 1);
        QCOMPARE(object(page->received[0]).value(QLatin1String("code")).toString(),
                 QStringLiteral("unknown-message"));
        // The service reads its messages in order: once the pong of a ping sent after it is
        // here, the message has been handled to its end.
        QVERIFY(page->settled());
        QVERIFY(!page->isDisconnected);
        QCOMPARE(watch.commands().size(), commands);
        // Still signing, and today's commands still work.
        QVERIFY(play(signature.mid(0, 50)));
        QVERIFY(waitFor(QStringLiteral("PadxInk"), 1) > 0);
        page->send(QStringLiteral("TavoCloseSign"));
        QTRY_VERIFY(page->received.contains(kError));
        QTRY_COMPARE(watch.commands().size(), commands + 1);
        page->received.clear();
    }

    void unplugAndReplugAreTold()
    {
        QCOMPARE(service.pad(QStringLiteral("unplug")), QStringLiteral("ok"));
        QTRY_COMPARE_WITH_TIMEOUT(
            page->received,
            QStringList{QStringLiteral(R"({"typeName":"PadxPad","attached":false})")}, 3000);
        QCOMPARE(service.pad(QStringLiteral("replug")), QStringLiteral("ok"));
        QTRY_COMPARE_WITH_TIMEOUT(
            page->received,
            (QStringList{QStringLiteral(R"({"typeName":"PadxPad","attached":false})"),
                         QStringLiteral(R"({"typeName":"PadxPad","attached":true})")}),
            3000);
        page->received.clear();
        // Signing again opens the pad anew.
        const int commands = watch.commands().size();
        const int served = service.startsServed();
        page->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(watch.commands().mid(commands), (QList<int>{4, 1}));
        QTRY_COMPARE(service.startsServed(), served + 1);
        QVERIFY(play(signature.mid(0, 100)));
        QCOMPARE(service.pad(QStringLiteral("button OK")), QStringLiteral("ok"));
        const int data = waitFor(QStringLiteral("PadxSignData"));
        QVERIFY(data > 0);
        const QString fromPad =
            differenceFromSamples(pointsOf(page->received[data]), signature.mid(0, 100));
        QVERIFY2(fromPad.isEmpty(), qPrintable(fromPad));
    }

    void closeSocket()
    {
        page->send(QStringLiteral("TavoCloseSocket"));
        QTRY_VERIFY(page->isDisconnected);
        QCOMPARE(page->closeCode, 1000);
        QTRY_COMPARE(watch.events.last(), QStringLiteral("closed"));
    }
};

QTEST_GUILESS_MAIN(TestLiveInk)
#include "tst_liveink.moc"

#include "tests/common/inprocess.h"
#include "tests/common/rawpage.h"
#include "tests/common/replies.h"
#include "tests/web/racepad.h"

#include <QtTest>

#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRect>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include <sys/socket.h>

// A page that leaves mid-signature, at any timing, passes nothing to the next page: no report
// that reached the host before the pad took the next page's sign command is drawn, inked, put
// in its data or acted on as a button. The pad plays at 200 reports/s throughout, as a signer
// writes: page A's strokes, its OK pressed 0, 1 or 2 times (2 ms apart), more strokes while A
// goes (0, 5 or 15 ms after the OK, by each way a page can leave), the pen held up while page B
// connects and starts, then B's own strokes and B's OK. The virtual pad numbers every report it
// hands to the host and says how many it had handed over when it took B's sign command: each
// point B gets is checked against that number.
namespace {

using namespace racepad;

enum class Leave { Close, Reset, Fin, OversizedFrame, OversizedMessage, CloseSocket };

QJsonObject object(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

QString typeOf(const QString &text)
{
    return object(text).value(QLatin1String("typeName")).toString();
}

// Pixels with any ink in the area (a pen width's margin around it).
int inked(const QImage &image, const QRect &area)
{
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    int count = 0;
    const QRect around = area.adjusted(-8, -8, 8, 8).intersected(argb.rect());
    for (int y = around.top(); y <= around.bottom(); ++y)
        for (int x = around.left(); x <= around.right(); ++x)
            count += qAlpha(argb.pixel(x, y)) > 0;
    return count;
}

bool inArea(const Key &key, const QRect &area)
{
    const int x = std::get<0>(key), y = std::get<1>(key);
    return x >= rawX(area.left() - 8) && x <= rawX(area.right() + 8) && y >= rawY(area.top() - 8) &&
           y <= rawY(area.bottom() + 8);
}

// Runs the event loop until the condition holds, looking at every turn (the steps of a try are
// milliseconds apart); false when it did not within timeoutMs.
template <typename Condition> bool waitFor(Condition condition, int timeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QThread::usleep(200);
    }
    return true;
}

// The tries of each combination; PADX42_RACE_TRIES sets another number. Each combination makes
// at least kMinTries and stops after kRowBudgetMs, so that the 108 of them stay within four
// minutes on a slow (sanitized, loaded) machine.
constexpr int kMinTries = 2;
constexpr qint64 kRowBudgetMs = 1700;
int triesEach()
{
    bool ok = false;
    const int tries = qEnvironmentVariableIntValue("PADX42_RACE_TRIES", &ok);
    return ok && tries > 0 ? tries : 12;
}

} // namespace

class TestPageHandoverRace : public QObject, private InProcessServer
{
    Q_OBJECT

    int leaves = 0; // the server's count of active pages that left
    int excused = 0;
    int lateConfirms = 0; // tries in which the pad handed over an OK of A's after B's sign command
    int triesMade = 0;
    std::unique_ptr<Player> player;

    // RawPage::open, looking at every turn of the loop.
    bool openPage(RawPage &page, const QByteArray &path)
    {
        page.socket.connectToHost(QHostAddress::LocalHost, port);
        page.socket.write("GET " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n");
        if (!waitFor([&] { return page.readSome().contains("\r\n\r\n"); }))
            return false;
        const bool upgraded = page.received.startsWith("HTTP/1.1 101");
        page.received.remove(0, page.received.indexOf("\r\n\r\n") + 4);
        return upgraded;
    }

    // The reports the host had when the pad took the first sign command after `since`; none
    // before it took one.
    std::optional<uint64_t> signTaken(uint64_t since)
    {
        for (const vpad::Request &r : vpad::requestsSince(pad, since))
            if (r.kind == vpad::Request::Control && r.bRequest == 0x09 && r.result >= 0 &&
                r.data.size() > 1 && r.data[1] == 0x01)
                return r.reportsDelivered;
        return std::nullopt;
    }

    void leave(RawPage &a, Leave how)
    {
        const int fd = int(a.socket.socketDescriptor());
        switch (how) {
        case Leave::Close:
            a.writeFrame(RawPage::Close, true, QByteArray("\x03\xe8", 2));
            a.socket.flush();
            break;
        case Leave::Reset: {
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            a.socket.abort();
            break;
        }
        case Leave::Fin:
            a.socket.flush();
            ::shutdown(fd, SHUT_WR);
            break;
        case Leave::OversizedFrame:
            a.socket.write(
                RawPage::frameHeader(RawPage::Text, true, ChatServer::kMaxIncomingBytes + 1) +
                QByteArray(64, 'x'));
            a.socket.flush();
            break;
        case Leave::OversizedMessage:
            a.stream(RawPage::Text, qint64(ChatServer::kMaxIncomingBytes) + 4096,
                     qint64(ChatServer::kMaxIncomingBytes / 2) + 2048, 5000);
            break;
        case Leave::CloseSocket:
            a.writeFrame(RawPage::Text, true, "TavoCloseSocket");
            a.socket.flush();
            break;
        }
    }

    // One try; an empty string when B got nothing of A's, else what it got.
    QString tryOnce(int attempt, Leave how, int oks, int dropAfterMs, bool bProtocol2)
    {
        const bool aProtocol2 = attempt % 2 == 0;
        RawPage a;
        if (!openPage(a, aProtocol2 ? "/v2" : "/"))
            return QStringLiteral("A could not connect");
        const uint64_t beforeA = vpad::requestCount(pad);
        a.writeFrame(RawPage::Text, true, "TavoStartSign");
        a.socket.flush();
        std::optional<uint64_t> signOfA;
        if (!waitFor([&] { return (signOfA = signTaken(beforeA)).has_value(); }))
            return QStringLiteral("A's sign command never came");

        Player &pen = *player;
        pen.begin(oks, *signOfA);
        if (!waitFor([&] { return pen.step.load() == Player::StrokesWhileALeaves; }))
            return QStringLiteral("the OK was not sent");
        QElapsedTimer sinceOk;
        sinceOk.start();
        (void)waitFor([&] { return sinceOk.elapsed() >= dropAfterMs; });
        pen.step.store(Player::WaitForB);
        const int left = leaves;
        leave(a, how);
        if (!waitFor([&] { return leaves > left; }))
            return QStringLiteral("A did not leave");

        WsClient b;
        if (!b.open(port, bProtocol2 ? QStringLiteral("/v2") : QStringLiteral("/")))
            return QStringLiteral("B could not connect");
        pen.markerB.store(vpad::requestCount(pad));
        b.send(QStringLiteral("TavoStartSign"));
        // A's OK presses that the pad handed over after it took B's sign command: the host cannot
        // tell them from B's own (a busy host leaves the pad holding its reports), so B may get
        // one more TavoOK for each, with an image of what came after the boundary or, on an
        // empty canvas, a TavoUnSign.
        const auto lateOksOfA = [&] {
            std::lock_guard<std::mutex> lock(pen.mutex);
            int late = 0;
            for (const uint64_t number : pen.oksOfA)
                late += number >= pen.boundary.load();
            return late;
        };
        // Until the answer to B's own OK, the last, has come.
        const auto done = [&] {
            if (pen.step.load() != Player::Done)
                return false;
            const int images = b.received.filter(kImagePrefix).size();
            return images >= 1 && images + b.received.count(kUnsign) >= 1 + lateOksOfA() &&
                   (!bProtocol2 ||
                    b.received.filter(QStringLiteral("PadxSignData")).size() >= images);
        };
        const bool complete = waitFor(done);
        pen.step.store(Player::Hover);
        // Whatever else comes for B's OK, and anything late.
        (void)waitFor([&] { return vpad::waitForHostIdle(pad, 1, 0); }, 1000);
        QCoreApplication::processEvents();

        QStringList problems;
        if (!pen.boundarySeen.load())
            problems << QStringLiteral("B's sign command never reached the pad");
        if (!complete)
            problems << QStringLiteral("B's own OK gave no image (and data)");
        const uint64_t boundary = pen.boundary.load();
        std::map<Key, uint64_t> numbers;
        {
            std::lock_guard<std::mutex> lock(pen.mutex);
            numbers = pen.numbers;
        }
        const int lateOks = lateOksOfA();
        bool legitInA = false;
        for (const auto &entry : numbers)
            if (entry.second >= boundary && std::get<2>(entry.first) > 0 &&
                inArea(entry.first, kAreaA))
                legitInA = true;

        int oksSeen = 0, images = 0, unsigns = 0;
        QImage lastImage;
        for (const QString &text : b.received) {
            const QString type = typeOf(text);
            if (text == kOk)
                ++oksSeen;
            if (text == kUnsign)
                ++unsigns;
            if (text.startsWith(kImagePrefix)) {
                ++images;
                QImage image;
                image.loadFromData(
                    QByteArray::fromBase64(
                        text.mid(kImagePrefix.size(), text.size() - kImagePrefix.size() - 2)
                            .toLatin1()),
                    "PNG");
                lastImage = image;
                if (inked(image, kAreaA) > 0) {
                    if (legitInA)
                        ++excused;
                    else
                        problems << QStringLiteral("B's image holds A's strokes");
                }
            }
            if (text == kCancel || type == QLatin1String("PadxClear"))
                problems << QStringLiteral("B got %1").arg(text.left(40));
            if (type == QLatin1String("PadxInk") || type == QLatin1String("PadxSignData")) {
                for (const QJsonValue &value :
                     object(text).value(QLatin1String("points")).toArray()) {
                    const QJsonArray p = value.toArray();
                    const Key key{p.at(0).toInt(), p.at(1).toInt(), p.at(2).toInt()};
                    const auto found = numbers.find(key);
                    if (found == numbers.end())
                        problems << QStringLiteral("%1 holds a point the pad never sent").arg(type);
                    else if (found->second < boundary)
                        problems << QStringLiteral("%1 holds report %2, which reached the host "
                                                   "before B's sign command (%3)")
                                        .arg(type)
                                        .arg(found->second)
                                        .arg(boundary);
                }
            }
        }
        // B's own OK is the last: its image holds B's strokes.
        if (images > 0 && inked(lastImage, kAreaB) == 0)
            problems << QStringLiteral("B's image lacks B's strokes");
        if (oksSeen != 1 + lateOks || images < 1 || images + unsigns != oksSeen ||
            unsigns > lateOks)
            problems << QStringLiteral("B got %1 TavoOK, %2 images and %3 TavoUnSign for its one "
                                       "OK and %4 of A's that the pad handed over after B's sign "
                                       "command")
                            .arg(oksSeen)
                            .arg(images)
                            .arg(unsigns)
                            .arg(lateOks);
        if (lateOks > 0)
            ++lateConfirms;

        const int beforeB = leaves;
        b.socket.close();
        if (!waitFor([&] { return leaves > beforeB; }))
            problems << QStringLiteral("B did not leave");
        problems.removeDuplicates();
        return problems.join(QStringLiteral("; "));
    }

private slots:
    void init()
    {
        startServer();
        leaves = 0;
        connect(server.get(), &ChatServer::activePageChanged, this,
                [this](ActiveProtocol protocol) {
                    if (protocol == ActiveProtocol::None)
                        ++leaves;
                });
        // B's start is taken once the reader has served it: the pad took its sign command and
        // what reached the host before that is dropped.
        player = std::make_unique<Player>(pad, [this] {
            const PadRequests &r = server->padSession()->requestState();
            return r.signing.load() != 0 && r.startTaken.load() == r.restart.load();
        });
    }
    void cleanup()
    {
        player.reset();
        stopServer();
    }
    void cleanupTestCase() { qInfo("%d tries in all", triesMade); }

    void theNextPageGetsNoStaleReport_data()
    {
        QTest::addColumn<int>("how");
        QTest::addColumn<int>("oks");
        QTest::addColumn<int>("dropAfterMs");
        QTest::addColumn<bool>("bProtocol2");
        const struct
        {
            Leave how;
            const char *name;
        } ways[] = {{Leave::Close, "closes"},
                    {Leave::Reset, "resets its connection"},
                    {Leave::Fin, "half-closes its connection"},
                    {Leave::OversizedFrame, "sends an oversized frame"},
                    {Leave::OversizedMessage, "sends an oversized message"},
                    {Leave::CloseSocket, "sends TavoCloseSocket"}};
        for (const auto &way : ways)
            for (int oks : {0, 1, 2})
                for (int ms : {0, 5, 15})
                    for (bool p2 : {false, true})
                        QTest::addRow("OK pressed %d times, A %s %d ms after, B of protocol %d",
                                      oks, way.name, ms, p2 ? 2 : 1)
                            << int(way.how) << oks << ms << p2;
    }
    void theNextPageGetsNoStaleReport()
    {
        QFETCH(int, how);
        QFETCH(int, oks);
        QFETCH(int, dropAfterMs);
        QFETCH(bool, bProtocol2);
        const int tries = triesEach();
        QElapsedTimer row;
        row.start();
        for (int attempt = 0; attempt < tries; ++attempt) {
            if (attempt >= kMinTries && row.elapsed() > kRowBudgetMs &&
                !qEnvironmentVariableIsSet("PADX42_RACE_TRIES"))
                break;
            ++triesMade;
            const QString problem = tryOnce(attempt, Leave(how), oks, dropAfterMs, bProtocol2);
            QVERIFY2(problem.isEmpty(), qPrintable(QStringLiteral("try %1 (A of protocol %2): %3")
                                                       .arg(attempt + 1)
                                                       .arg(attempt % 2 == 0 ? 2 : 1)
                                                       .arg(problem)));
        }
        if (excused > 0)
            qInfo("%d image(s) had ink in A's area from reports that reached the host after B's "
                  "sign command",
                  excused);
        if (lateConfirms > 0)
            qInfo("%d tries had an OK of A's that the pad handed over after B's sign command",
                  lateConfirms);
    }
};

QTEST_MAIN(TestPageHandoverRace)
#include "tst_pagehandoverrace.moc"

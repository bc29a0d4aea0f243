#include "tests/common/configstate.h"
#include "tests/common/firstfailure.h"
#include "tests/common/replies.h"
#include "tests/common/service.h"
#include "tests/common/strokes.h"
#include "tests/common/wsclient.h"

#include <QtTest>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const quint16 kPort = 12349;
// A page of this machine, which the build's settings serve and the file lists.
const QString kPageOrigin = QStringLiteral("http://127.0.0.1:8642");
using strokes::Sample;

using configstate::clear;
using configstate::writeInPlace;
} // namespace

// The seal of a running service holds whatever becomes of its file (here the file PADX42_CONFIG
// names): once sealed, a file missing, empty, cut short, not a file, a link to nothing or too
// large holds the seal, and no page nor local program gets the ink or the pen data in the clear;
// only seal-certificate=none ends it. The real program on the virtual pad.
class TestSealHold : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    Service service;
    PadWatch watch;
    QList<Sample> signature;
    FirstFailure firstFailure{QStringLiteral("and the functions after it start from what it left")};

    QString path(const QString &name) const { return dir.filePath(name); }
    QString config() const { return path(QStringLiteral("padx42.conf")); }
    QByteArray webHalf() const { return "[web]\nallowed-origins=" + kPageOrigin.toUtf8() + '\n'; }
    QByteArray dataHalf(const QByteArray &more = QByteArray()) const
    {
        return "[data]\nseal-certificate=" + QFile::encodeName(path("rsa.pem")) + '\n' + more;
    }

    bool place(const QByteArray &what) const { return configstate::place(config(), what); }

    // Waits until the service's log has the line once more than it had before.
    bool logged(const QString &line, int before)
    {
        return QTest::qWaitFor([&] { return service.log().count(line) > before; }, 10000);
    }

    bool play(const QList<Sample> &samples)
    {
        const QString file = path(QStringLiteral("strokes.txt"));
        if (!strokes::write(file, samples))
            return false;
        return service.pad(QStringLiteral("play ") + file + QStringLiteral(" 200"))
            .startsWith(QLatin1String("ok"));
    }

    // A protocol-2 connection, with the Origin of a page or none (a local program), its
    // PadxHello taken; null when the service refused it.
    std::unique_ptr<WsClient> openV2(const QString &origin)
    {
        auto page = std::make_unique<WsClient>(origin);
        if (!page->open(kPort, QStringLiteral("/v2")) ||
            !QTest::qWaitFor([&] { return !page->received.isEmpty() || page->isDisconnected; },
                             5000) ||
            page->received.isEmpty())
            return nullptr;
        page->received.clear();
        return page;
    }

    // One signing of the samples, confirmed: every message the page got up to what follows
    // the image (PadxSealed, PadxSignData or PadxError), or nothing when a step failed.
    QStringList sign(WsClient &page, const QList<Sample> &samples)
    {
        const int before = watch.commands().size();
        const int served = service.startsServed();
        page.send(QStringLiteral("TavoStartSign"));
        if (!QTest::qWaitFor([&] { return watch.commands().mid(before).contains(1); }, 10000) ||
            !QTest::qWaitFor([&] { return service.startsServed() > served; }, 10000) ||
            !play(samples) || service.pad(QStringLiteral("button OK")) != QLatin1String("ok"))
            return {};
        const bool done = QTest::qWaitFor(
            [&] {
                const int image =
                    replyTypes(page.received).indexOf(QStringLiteral("TavoSignBase64"));
                return image >= 0 && page.received.size() > image + 1;
            },
            15000);
        return done ? page.received : QStringList();
    }

    void leave(WsClient &page)
    {
        page.send(QStringLiteral("TavoCloseSocket"));
        QTRY_VERIFY(page.isDisconnected);
        QTRY_COMPARE(watch.events.last(), QStringLiteral("closed"));
    }

    // The file whole and sealed again, and the service's word that it read that very file: its
    // list names one more origin of this machine, a new one each time, which the log repeats.
    bool sealAgain(const QByteArray &more = QByteArray())
    {
        const QString mark = QStringLiteral("http://127.0.0.1:%1").arg(9000 + ++sealings);
        const QString line =
            QStringLiteral("allowed origins: %1, %2 (from %3)").arg(kPageOrigin, mark, config());
        return place("[web]\nallowed-origins=" + kPageOrigin.toUtf8() + ", " + mark.toUtf8() +
                     '\n' + dataHalf(more)) &&
               logged(line, 0);
    }
    int sealings = 0;

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        signature = strokes::load(QStringLiteral(PADX42_STROKES));
        QVERIFY2(signature.size() > 100, PADX42_STROKES);
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-nodes", "-newkey", "rsa:2048", "-keyout", path("rsa.key"),
                       "-out", path("rsa.pem"), "-subj", "/CN=rsa", "-days", "30"});
        QVERIFY(openssl.waitForFinished(60000) && openssl.exitCode() == 0);
        // Live ink on beside the seal, so that a hold that left it on would show.
        QVERIFY(place(webHalf() + dataHalf("live-ink=true\n")));
        qputenv("PADX42_CONFIG", config().toLocal8Bit());
        QVERIFY2(service.start(), qPrintable(service.log()));
        QVERIFY(watch.open(service.socketPath()));
    }
    void cleanupTestCase()
    {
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

    // Each state the file can be in, once sealed: named in the log; a page of the file's own
    // origin (where the state lets web pages in) and a local program without an Origin get the
    // image and seal-failed with what is amiss, no ink, no pen data, no seal. The file made
    // whole again seals again.
    void heldWhateverTheFile_data()
    {
        QTest::addColumn<QByteArray>("what");
        QTest::addColumn<QString>("reason"); // a phrase of the log's line and the page's error
        QTest::addColumn<bool>("pagesServed");
        QTest::addRow("not there") << QByteArray("-") << "is not there" << true;
        QTest::addRow("empty") << QByteArray() << "is empty" << true;
        QTest::addRow("cut short after its [web] half")
            << webHalf() << "names no seal certificate" << true;
        QTest::addRow("cut short in the [data] header") << webHalf() + "[da"
                                                        << "names no seal certificate" << true;
        QTest::addRow("a FIFO") << QByteArray("fifo") << "cannot be read: it is a FIFO" << false;
        QTest::addRow("a folder") << QByteArray("folder") << "cannot be read: it is a folder"
                                  << false;
        QTest::addRow("a link to nothing")
            << QByteArray("dangling link") << "cannot be read: it is a symbolic link to nothing"
            << false;
        QTest::addRow("over 1 MiB") << QByteArray("too large")
                                    << "cannot be read: it is larger than 1048576 bytes" << false;
    }
    void heldWhateverTheFile()
    {
        QFETCH(QByteArray, what);
        QFETCH(QString, reason);
        QFETCH(bool, pagesServed);
        const QString line = QStringLiteral("configuration: %1 %2").arg(config(), reason);
        const auto count = [&] { return service.log().split('\n').filter(line).size(); };
        const int before = count();
        QVERIFY(place(what));
        QVERIFY2(QTest::qWaitFor([&] { return count() > before; }, 10000),
                 qPrintable(service.log().right(3000)));

        for (const QString &origin : {kPageOrigin, QString()}) {
            auto page = openV2(origin);
            if (!origin.isEmpty() && !pagesServed) {
                QVERIFY(!page); // no web page while the file cannot be read, as before
                continue;
            }
            QVERIFY(page);
            const QStringList got = sign(*page, signature.mid(0, 60));
            QCOMPARE(replyTypes(got), (QStringList{"TavoOK", "TavoSignBase64", "PadxError"}));
            const QJsonObject error = replyObject(got[2]);
            QCOMPARE(error.value("code").toString(), QStringLiteral("seal-failed"));
            const QString message = error.value("message").toString();
            QVERIFY2(message.contains(QStringLiteral("configuration file ") + reason) &&
                         !message.contains(QLatin1Char('/')),
                     qPrintable(message));
            leave(*page);
        }

        QVERIFY(sealAgain("live-ink=true\n"));
        auto page = openV2(kPageOrigin);
        QVERIFY(page);
        const QStringList got = sign(*page, signature.mid(0, 60));
        QVERIFY(!got.isEmpty());
        QCOMPARE(replyTypes(got).mid(got.size() - 3),
                 (QStringList{"TavoOK", "TavoSignBase64", "PadxSealed"}));
        QVERIFY(
            replyTypes(got).contains(QStringLiteral("PadxInk"))); // live ink on, as the file says
        leave(*page);
    }

    // As an attacker would: the file rewritten in place, removed, emptied, swapped for a FIFO, a
    // link to nothing or a huge file, in a loop at random times, while pages and local programs
    // sign one after another. Not one PadxInk or PadxSignData in all of it.
    void rewrittenInALoopWhileSigning()
    {
        QVERIFY(sealAgain()); // live ink off: any PadxInk is one too many
        std::atomic<bool> stop{false};
        std::atomic<int> rewrites{0};
        const QString file = config();
        const QByteArray web = webHalf(), data = dataHalf();
        const QByteArray large = web + data + QByteArray(1024 * 1024, ';');
        const QByteArray name = QFile::encodeName(file),
                         nowhere = QFile::encodeName(path("nowhere"));
        std::thread writer([&] {
            std::mt19937 random(42);
            const auto dwell = [&](int most) {
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % most));
            };
            while (!stop) {
                switch (random() % 7) {
                case 0: // the whole file, in two writes with a pause between
                case 1: {
                    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    if (fd >= 0) {
                        (void)!::write(fd, web.constData(), size_t(web.size()));
                        dwell(400);
                        (void)!::write(fd, data.constData(), size_t(data.size()));
                        ::close(fd);
                    }
                    dwell(900);
                    break;
                }
                case 2:
                    clear(file);
                    dwell(500);
                    break;
                case 3: {
                    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    if (fd >= 0)
                        ::close(fd);
                    dwell(500);
                    break;
                }
                case 4:
                    clear(file);
                    (void)::mkfifo(name.constData(), 0644);
                    dwell(500);
                    clear(file);
                    break;
                case 5:
                    clear(file);
                    (void)::symlink(nowhere.constData(), name.constData());
                    dwell(500);
                    clear(file);
                    break;
                case 6:
                    writeInPlace(file, large);
                    dwell(500);
                    break;
                }
                ++rewrites;
            }
        });
        const auto finish = [&] {
            stop = true;
            writer.join();
        };

        const int kSignings = 100;
        int signings = 0, sealed = 0, failed = 0, refused = 0;
        QStringList leaked;
        QElapsedTimer spent;
        spent.start();
        for (int i = 0; i < kSignings && leaked.isEmpty() && spent.elapsed() < 120000; ++i) {
            auto page = openV2(i % 2 ? kPageOrigin : QString());
            if (!page) {
                ++refused; // a web page while the file could not be read
                continue;
            }
            ++signings;
            const QStringList got = sign(*page, signature.mid((i * 20) % 200, 20));
            if (got.isEmpty()) {
                finish();
                QFAIL(qPrintable(QStringLiteral("signing %1 did not end: %2")
                                     .arg(i)
                                     .arg(page->received.join('\n').left(2000))));
            }
            for (const QString &m : got)
                if (replyType(m) == QLatin1String("PadxInk") ||
                    replyType(m) == QLatin1String("PadxSignData"))
                    leaked << QStringLiteral("signing %1: %2").arg(i).arg(m.left(200));
            const QString last = replyType(got.last());
            sealed += last == QLatin1String("PadxSealed");
            failed +=
                last == QLatin1String("PadxError") &&
                replyObject(got.last()).value("code").toString() == QLatin1String("seal-failed");
            page->send(QStringLiteral("TavoCloseSocket"));
            QTRY_VERIFY(page->isDisconnected);
        }
        finish();
        qInfo("%d signings, %d refused, %d sealed, %d held (seal-failed), %d rewrites", signings,
              refused, sealed, failed, int(rewrites));
        QVERIFY2(leaked.isEmpty(), qPrintable(leaked.join('\n')));
        QCOMPARE(signings + refused, kSignings);
        QCOMPARE(sealed + failed, signings);
        // The loop did reach the states that hold the seal.
        QVERIFY(failed > 0);
        QVERIFY(service.running());
        QVERIFY(sealAgain());
    }

    // The certificate swapped for a FIFO while the service runs: read with the file (never
    // opened, never at a confirm), named for what it is; the service goes on serving pages.
    // Put back, it seals again.
    void certificateSwappedForAFifo()
    {
        const QString certificate = path(QStringLiteral("rsa.pem"));
        const QString kept = path(QStringLiteral("kept.pem"));
        const QString line = QStringLiteral("the seal certificate %1 changed").arg(certificate);
        const int before = service.log().count(line);
        QVERIFY(QFile::rename(certificate, kept));
        QVERIFY(::mkfifo(QFile::encodeName(certificate).constData(), 0644) == 0);
        QVERIFY(logged(line, before));
        for (int i = 0; i < 2; ++i) {
            auto page = openV2(i ? QString() : kPageOrigin);
            QVERIFY(page);
            const QStringList got = sign(*page, signature.mid(0, 40));
            QCOMPARE(replyTypes(got), (QStringList{"TavoOK", "TavoSignBase64", "PadxError"}));
            const QString message = replyObject(got[2]).value("message").toString();
            QVERIFY2(message.endsWith(QLatin1String(
                         "not sent: the seal certificate cannot be read: it is a FIFO, not a "
                         "regular file")),
                     qPrintable(message));
            leave(*page);
        }
        QVERIFY(::unlink(QFile::encodeName(certificate).constData()) == 0);
        QVERIFY(QFile::rename(kept, certificate));
        QVERIFY(logged(line, before + 1));
        auto page = openV2(kPageOrigin);
        QVERIFY(page);
        QCOMPARE(replyTypes(sign(*page, signature.mid(0, 40))).last(),
                 QStringLiteral("PadxSealed"));
        leave(*page);
    }

    // Only the file's own word ends the seal, and the log says so: then the pen data goes in
    // the clear, as it does without a seal.
    void noneEndsTheSeal()
    {
        const QString line = QStringLiteral("%1 says seal-certificate=none: the seal is off, and "
                                            "protocol-2 pages get the pen data in the clear "
                                            "(PadxSignData)")
                                 .arg(config());
        const int before = service.log().count(line);
        QVERIFY(place(webHalf() + "[data]\nseal-certificate=none\n"));
        QVERIFY(logged(line, before));
        auto page = openV2(kPageOrigin);
        QVERIFY(page);
        const QStringList got = sign(*page, signature.mid(0, 60));
        QVERIFY(!got.isEmpty());
        QCOMPARE(replyTypes(got).last(), QStringLiteral("PadxSignData"));
        QVERIFY(replyTypes(got).contains(QStringLiteral("PadxInk")));
        leave(*page);
        // Not sealed any more: a missing file is the build's settings, as at start.
        const QString changed = config() + QStringLiteral(" changed");
        const int changes = service.log().count(changed);
        QVERIFY(place("-"));
        QVERIFY(logged(changed, changes));
        page = openV2(kPageOrigin);
        QVERIFY(page);
        QCOMPARE(replyTypes(sign(*page, signature.mid(0, 60))).last(),
                 QStringLiteral("PadxSignData"));
        leave(*page);
    }
};

QTEST_GUILESS_MAIN(TestSealHold)
#include "tst_sealhold.moc"

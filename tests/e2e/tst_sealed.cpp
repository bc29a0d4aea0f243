#include "tests/common/firstfailure.h"
#include "tests/common/replies.h"
#include "tests/common/service.h"
#include "tests/common/strokes.h"
#include "tests/common/wsclient.h"

#include <QtTest>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>
#include <tuple>

namespace {
const quint16 kPort = 12349;
using strokes::Sample;

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

struct Run
{
    int status = -1;
    QByteArray out, err;
};

// The openssl command, as the deployer opens a seal: never the code under test.
Run openssl(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    Run run;
    if (!process.waitForStarted(10000))
        return run;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        return run;
    }
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// "" when the record's points are exactly the samples, in order; else where they differ.
QString differenceFromSamples(const QJsonArray &points, const QList<Sample> &samples)
{
    for (int i = 0; i < qMin(points.size(), samples.size()); ++i) {
        const QJsonArray p = points[i].toArray();
        if (p.size() != 4 || p[0].toInt(-1) != samples[i].x || p[1].toInt(-1) != samples[i].y ||
            p[2].toInt(-1) != samples[i].pressure)
            return QStringLiteral("point %1 is %2, the pad sent %3 %4 %5")
                .arg(i)
                .arg(QString::fromUtf8(QJsonDocument(p).toJson(QJsonDocument::Compact)))
                .arg(samples[i].x)
                .arg(samples[i].y)
                .arg(samples[i].pressure);
    }
    if (points.size() != samples.size())
        return QStringLiteral("%1 points for %2 reports").arg(points.size()).arg(samples.size());
    return QString();
}
} // namespace

// The pen data sealed for the deployer, on the real program and the virtual pad: the
// configuration in a file of the test's own (PADX42_CONFIG), changed between the functions as an
// administrator would; the certificates and keys made here; every seal opened by the openssl
// command.
class TestSealed : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    Service service;
    PadWatch watch;
    QList<Sample> signature;
    FirstFailure firstFailure{QStringLiteral("and the functions after it start from what it left")};

    QString path(const QString &name) const { return dir.filePath(name); }
    QString config() const { return path(QStringLiteral("padx42.conf")); }

    bool makeCertificate(const QString &name, const QStringList &key)
    {
        const Run run =
            openssl(QStringList{"req", "-x509", "-nodes", "-newkey"} + key +
                    QStringList{"-keyout", path(name + ".key"), "-out", path(name + ".pem"),
                                "-subj", "/CN=" + name, "-days", "30"});
        return run.status == 0;
    }

    // Writes the file and waits until the service has read it (its log says so).
    bool configure(const QByteArray &text)
    {
        const QString line = config() + QStringLiteral(" changed");
        const int before = service.log().count(line);
        if (!writeAll(config(), text))
            return false;
        return QTest::qWaitFor([&] { return service.log().count(line) > before; }, 10000);
    }

    // At the pad's own 200 reports a second: at 400, on a machine with a load of 18, reports
    // went missing before the reader ever handled them (tst_liveink's ink lost them too).
    bool play(const QList<Sample> &samples)
    {
        const QString file = path(QStringLiteral("strokes.txt"));
        if (!strokes::write(file, samples))
            return false;
        return service.pad(QStringLiteral("play ") + file + QStringLiteral(" 200"))
            .startsWith(QLatin1String("ok"));
    }

    // TavoStartSign, and the wait until the pad has been told to sign and the reader serves the
    // start.
    bool startSign(WsClient &page)
    {
        const int before = watch.commands().size();
        const int served = service.startsServed();
        page.send(QStringLiteral("TavoStartSign"));
        return QTest::qWaitFor([&] { return watch.commands().mid(before).contains(1); }, 10000) &&
               QTest::qWaitFor([&] { return service.startsServed() > served; }, 10000);
    }

    // Waits until a message of the type has come after from; its index, or -1.
    static int waitFor(WsClient &page, const QString &type, int from = 0)
    {
        int found = -1;
        (void)QTest::qWaitFor(
            [&] {
                for (int i = from; i < page.received.size(); ++i)
                    if (replyType(page.received[i]) == type)
                        return (found = i) >= 0;
                return false;
            },
            15000);
        return found;
    }

    std::unique_ptr<WsClient> openV2()
    {
        auto page = std::make_unique<WsClient>();
        if (!page->open(kPort, QStringLiteral("/v2")) ||
            !QTest::qWaitFor([&] { return !page->received.isEmpty(); }, 5000))
            return nullptr;
        page->received.clear();
        return page;
    }

    void closePage(WsClient &page)
    {
        page.send(QStringLiteral("TavoCloseSocket"));
        QTRY_VERIFY(page.isDisconnected);
        QTRY_COMPARE(watch.events.last(), QStringLiteral("closed"));
    }

    // Opens the seal of a PadxSealed message with the key, by the openssl command; the record.
    QJsonObject openRecord(const QString &message, const QString &key)
    {
        const QJsonObject sealed = replyObject(message);
        if (sealed.value("format").toString() != QLatin1String("cms"))
            return {};
        const QString file = path(QStringLiteral("seal.der"));
        if (!writeAll(file, QByteArray::fromBase64(sealed.value("data").toString().toLatin1())))
            return {};
        const Run opened =
            openssl({"cms", "-decrypt", "-inform", "DER", "-in", file, "-inkey", path(key)});
        if (opened.status != 0)
            qWarning("%s", opened.err.constData());
        return opened.status == 0 ? QJsonDocument::fromJson(opened.out).object() : QJsonObject();
    }

    static QString pngHash(const QString &imageReply)
    {
        const QString base64 =
            imageReply.mid(kImagePrefix.size(), imageReply.size() - kImagePrefix.size() - 2);
        return QString::fromLatin1(
            QCryptographicHash::hash(QByteArray::fromBase64(base64.toLatin1()),
                                     QCryptographicHash::Sha256)
                .toHex());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        signature = strokes::load(QStringLiteral(PADX42_STROKES));
        QVERIFY2(signature.size() > 100, PADX42_STROKES);
        QVERIFY(makeCertificate(QStringLiteral("rsa"), {"rsa:2048"}));
        QVERIFY(
            makeCertificate(QStringLiteral("ec"), {"ec", "-pkeyopt", "ec_paramgen_curve:P-256"}));
        QVERIFY(writeAll(path(QStringLiteral("broken.pem")), "-----BEGIN CERTIFICATE-----\nAA\n"));
        QVERIFY(writeAll(config(), "[data]\nseal-certificate=" + path("rsa.pem").toUtf8() + '\n'));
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

    // The recorded signature, sealed for an RSA and for an EC certificate: no ink and no pen
    // data in the clear; the record that openssl opens holds exactly the reports the pad sent,
    // the hash of the image the page got and the document bound before the start, for each
    // confirm of the signing; a bind during a signing holds for the next one, and the start
    // after that forgets it. One flipped byte opens nowhere.
    void sealedSigning_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addRow("RSA") << "rsa";
        QTest::addRow("EC") << "ec";
    }
    void sealedSigning()
    {
        QFETCH(QString, name);
        if (name != QLatin1String("rsa"))
            QVERIFY(configure("[data]\nseal-certificate=" + path(name + ".pem").toUtf8() + '\n'));
        auto page = openV2();
        QVERIFY(page);
        const QString document =
            QStringLiteral("sha256:") + QString(64, QLatin1Char(name == "rsa" ? 'a' : 'b'));
        page->send(QStringLiteral(R"({"typeName":"PadxBind","document":"%1"})").arg(document));
        const QDateTime beforeStart = QDateTime::currentDateTimeUtc();
        QVERIFY(startSign(*page));
        const QDateTime afterStart = QDateTime::currentDateTimeUtc();
        QVERIFY(play(signature));
        const QDateTime beforeConfirm = QDateTime::currentDateTimeUtc();
        QCOMPARE(service.pad(QStringLiteral("button OK")), QStringLiteral("ok"));
        const int sealed = waitFor(*page, QStringLiteral("PadxSealed"));
        const QDateTime afterConfirm = QDateTime::currentDateTimeUtc();
        QVERIFY2(sealed >= 0, qPrintable(page->received.join('\n').left(2000)));
        QCOMPARE(replyTypes(page->received),
                 (QStringList{"TavoOK", "TavoSignBase64", "PadxSealed"}));
        QVERIFY(page->received[1].startsWith(kImagePrefix));

        QJsonObject record = openRecord(page->received[2], name + ".key");
        QCOMPARE(record.value("schema").toString(), QStringLiteral("padx42-pen-data/1"));
        const QString fromPad = differenceFromSamples(record.value("points").toArray(), signature);
        QVERIFY2(fromPad.isEmpty(), qPrintable(fromPad));
        QCOMPARE(record.value("dropped").toInt(-1), 0);
        QCOMPARE(record.value("image").toObject().value("sha256").toString(),
                 pngHash(page->received[1]));
        QCOMPARE(record.value("document").toString(), document);
        QCOMPARE(record.value("pad").toObject(), (QJsonObject{{"vendorId", PADX42_VENDOR_ID},
                                                              {"productId", PADX42_PRODUCT_ID},
                                                              {"serial", "VPAD0001"}}));
        QCOMPARE(record.value("service").toObject().value("version").toString(),
                 QStringLiteral(PADX42_VERSION));
        // The start and the confirm, each as this test saw it happen (the record's times are to
        // the millisecond), and every point's time between them.
        const QDateTime started =
            QDateTime::fromString(record.value("startedAt").toString(), Qt::ISODateWithMs);
        const QDateTime confirmed =
            QDateTime::fromString(record.value("confirmedAt").toString(), Qt::ISODateWithMs);
        QVERIFY(started.isValid() && started.timeSpec() == Qt::UTC);
        QVERIFY(confirmed.isValid() && confirmed.timeSpec() == Qt::UTC);
        const auto within = [](const QDateTime &t, const QDateTime &from, const QDateTime &to) {
            return t.msecsTo(from) <= 1 && to.msecsTo(t) <= 1;
        };
        QVERIFY2(within(started, beforeStart, afterStart),
                 qPrintable(record.value("startedAt").toString()));
        QVERIFY2(within(confirmed, beforeConfirm, afterConfirm),
                 qPrintable(record.value("confirmedAt").toString()));
        // The pad plays the signature at 200 reports a second: the signing lasts at least that.
        const qint64 signingMs = started.msecsTo(confirmed);
        QVERIFY2(signingMs >= (signature.size() - 1) * 1000 / 200,
                 qPrintable(QString::number(signingMs)));
        const QJsonArray points = record.value("points").toArray();
        const double lastT = points.last().toArray().at(3).toDouble();
        QVERIFY2(points.first().toArray().at(3).toDouble() >= 0 && lastT <= signingMs,
                 qPrintable(QStringLiteral("the last point at %1 ms of a %2 ms signing")
                                .arg(lastT)
                                .arg(signingMs)));

        // One flipped byte of the seal, near its end (the tag): openssl refuses it.
        QByteArray der = QByteArray::fromBase64(
            replyObject(page->received[2]).value("data").toString().toLatin1());
        der[der.size() - 5] = char(der[der.size() - 5] ^ 0x20);
        QVERIFY(writeAll(path("flipped.der"), der));
        QVERIFY(openssl({"cms", "-decrypt", "-inform", "DER", "-in", path("flipped.der"), "-inkey",
                         path(name + ".key")})
                    .status != 0);

        // The deployer's own command opens the message as kept, and checks it names the image.
        QVERIFY(writeAll(path("sealed.json"), page->received[2].toUtf8()));
        QVERIFY(writeAll(
            path("sign.png"),
            QByteArray::fromBase64(
                page->received[1]
                    .mid(kImagePrefix.size(), page->received[1].size() - kImagePrefix.size() - 2)
                    .toLatin1())));
        QVERIFY(writeAll(path("other.png"), "not the image"));
        const QString otherKey = name == QLatin1String("rsa") ? "ec.key" : "rsa.key";
        for (const auto &[image, key, status, said] :
             {std::tuple("sign.png", name + ".key", 0, QStringLiteral("(that of ")),
              std::tuple("other.png", name + ".key", 1, QStringLiteral("names another image")),
              std::tuple("sign.png", otherKey, 1, QStringLiteral("did not open"))}) {
            QProcess open;
            open.start(QStringLiteral(PADX42_BINARY),
                       {"--open-seal", path("sealed.json"), "--key", path(key), "--image",
                        path(QString::fromLatin1(image))});
            QVERIFY(open.waitForFinished(30000));
            const QString err = QString::fromLocal8Bit(open.readAllStandardError());
            QCOMPARE(open.exitCode(), status);
            QVERIFY2(err.contains(said), qPrintable(err));
            const QByteArray out = open.readAllStandardOutput();
            QCOMPARE(QJsonDocument::fromJson(out).object(),
                     status == 0 || said != "did not open" ? record : QJsonObject());
        }

        // A second confirm of the same signing names the same document, also after a bind
        // that came during the signing: that one is for the next signing.
        page->received.clear();
        const QString next = QStringLiteral("sha256:") + QString(64, QLatin1Char('c'));
        page->send(QStringLiteral(R"({"typeName":"PadxBind","document":"%1"})").arg(next));
        QVERIFY(play(signature.mid(0, 50)));
        QCOMPARE(service.pad(QStringLiteral("button OK")), QStringLiteral("ok"));
        QVERIFY(waitFor(*page, QStringLiteral("PadxSealed")) == 2);
        record = openRecord(page->received[2], name + ".key");
        QCOMPARE(record.value("document").toString(), document);
        QVERIFY(differenceFromSamples(record.value("points").toArray(), signature.mid(0, 50))
                    .isEmpty());

        // The next start takes the bind made during the signing before.
        page->received.clear();
        QVERIFY(startSign(*page));
        QVERIFY(play(signature.mid(50, 50)));
        QCOMPARE(service.pad(QStringLiteral("button OK")), QStringLiteral("ok"));
        QVERIFY(waitFor(*page, QStringLiteral("PadxSealed")) == 2);
        record = openRecord(page->received[2], name + ".key");
        QCOMPARE(record.value("document").toString(), next);

        // The start after it, with no bind before it, forgets it.
        page->received.clear();
        QVERIFY(startSign(*page));
        QVERIFY(play(signature.mid(100, 50)));
        QCOMPARE(service.pad(QStringLiteral("button OK")), QStringLiteral("ok"));
        QVERIFY(waitFor(*page, QStringLiteral("PadxSealed")) >= 0);
        QCOMPARE(replyTypes(page->received),
                 (QStringList{"TavoOK", "TavoSignBase64", "PadxSealed"}));
        record = openRecord(page->received[2], name + ".key");
        QVERIFY(record.contains("document"));
        QVERIFY(record.value("document").isNull());
        QVERIFY(differenceFromSamples(record.value("points").toArray(), signature.mid(100, 50))
                    .isEmpty());
        closePage(*page);
    }

    // live-ink=true beside a certificate: the page sees the ink again, and the data is still
    // sealed.
    void liveInkBesideCertificate()
    {
        QVERIFY(configure("[data]\nseal-certificate=" + path("rsa.pem").toUtf8() +
                          "\nlive-ink=true\n"));
        auto page = openV2();
        QVERIFY(page);
        QVERIFY(startSign(*page));
        QVERIFY(play(signature.mid(0, 100)));
        QCOMPARE(service.pad(QStringLiteral("button OK")), QStringLiteral("ok"));
        const int sealed = waitFor(*page, QStringLiteral("PadxSealed"));
        QVERIFY(sealed > 2);
        QCOMPARE(replyTypes(page->received.mid(0, sealed - 2)).count("PadxInk"), sealed - 2);
        QVERIFY(!replyTypes(page->received).contains("PadxSignData"));
        closePage(*page);
    }

    // A certificate that cannot be read: the page gets the image and a PadxError that says why,
    // never the data in the clear and never a seal.
    void brokenCertificateSealsNothing()
    {
        QVERIFY(configure("[data]\nseal-certificate=" + path("broken.pem").toUtf8() + '\n'));
        auto page = openV2();
        QVERIFY(page);
        QVERIFY(startSign(*page));
        QVERIFY(play(signature.mid(0, 100)));
        QCOMPARE(service.pad(QStringLiteral("button OK")), QStringLiteral("ok"));
        const int error = waitFor(*page, QStringLiteral("PadxError"));
        QVERIFY(error >= 0);
        QCOMPARE(replyTypes(page->received),
                 (QStringList{"TavoOK", "TavoSignBase64", "PadxError"}));
        const QJsonObject e = replyObject(page->received[2]);
        QCOMPARE(e.value("code").toString(), QStringLiteral("seal-failed"));
        QVERIFY2(e.value("message").toString().contains("holds no X.509 certificate"),
                 qPrintable(page->received[2]));
        // The page is told why, not where the deployer keeps the file.
        QVERIFY2(!e.value("message").toString().contains(QLatin1String("/")),
                 qPrintable(page->received[2]));
        QVERIFY(service.log().contains(QStringLiteral("the pen data was not sealed")));
        closePage(*page);
    }

    // padx42 --check --json on the same file: the certificate's facts, a broken one as a
    // problem, live-ink=true beside one as a warning.
    void checkReportsTheCertificate_data()
    {
        QTest::addColumn<QByteArray>("data"); // the [data] group's lines
        QTest::addColumn<bool>("sealsNow");
        QTest::addColumn<QString>("problem"); // a phrase of a problem; empty: none of the seal
        QTest::addColumn<QString>("warning");
        QTest::addRow("RSA") << QByteArray("seal-certificate=rsa.pem") << true << ""
                             << "";
        QTest::addRow("EC, live ink on")
            << QByteArray("seal-certificate=ec.pem\nlive-ink=true") << true << ""
            << "live-ink=true beside seal-certificate";
        QTest::addRow("broken") << QByteArray("seal-certificate=broken.pem") << false
                                << "holds no X.509 certificate"
                                << "";
    }
    void checkReportsTheCertificate()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, sealsNow);
        QFETCH(QString, problem);
        QFETCH(QString, warning);
        QVERIFY(
            writeAll(config(), "[data]\n" +
                                   data.replace("seal-certificate=",
                                                "seal-certificate=" + dir.path().toUtf8() + '/') +
                                   '\n'));
        QProcess check;
        check.start(QStringLiteral(PADX42_BINARY), {"--check", "--json"});
        QVERIFY(check.waitForFinished(60000));
        const QJsonObject report = QJsonDocument::fromJson(check.readAllStandardOutput()).object();
        const QJsonObject pen = report.value("penData").toObject();
        QCOMPARE(pen.value("sealed").toBool(), true);
        QCOMPARE(pen.value("sealsNow").toBool(), sealsNow);
        const QJsonObject certificate = pen.value("certificate").toObject();
        if (sealsNow) {
            QCOMPARE(certificate.value("keyType").toString(),
                     data.contains("rsa") ? QStringLiteral("RSA") : QStringLiteral("EC"));
            QCOMPARE(certificate.value("keyBits").toInt(), data.contains("rsa") ? 2048 : 256);
            QVERIFY(certificate.value("subject").toString().startsWith("CN="));
        }
        QStringList problems, warnings;
        for (const QJsonValue &p : report.value("problems").toArray())
            problems << p.toObject().value("problem").toString();
        for (const QJsonValue &w : report.value("warnings").toArray())
            warnings << w.toObject().value("warning").toString();
        QCOMPARE(problems.filter(QStringLiteral("certificate")).size(), problem.isEmpty() ? 0 : 1);
        if (!problem.isEmpty())
            QVERIFY2(problems.filter(problem).size() == 1, qPrintable(problems.join('\n')));
        QCOMPARE(warnings.filter(QStringLiteral("live-ink")).size(), warning.isEmpty() ? 0 : 1);
    }

    // The seal ended by seal-certificate=none (a file that merely names no certificate would
    // hold it): ink and PadxSignData as before; a bind is taken and changes no message; a
    // malformed one is answered with bad-message.
    void noCertificateAsBefore()
    {
        QVERIFY(configure("[data]\nseal-certificate=none\n"));
        auto page = openV2();
        QVERIFY(page);
        page->send(QStringLiteral(R"({"typeName":"PadxBind","document":"sha256:12"})"));
        QTRY_COMPARE(page->received.size(), 1);
        QCOMPARE(replyObject(page->received[0]).value("code").toString(),
                 QStringLiteral("bad-message"));
        QCOMPARE(replyObject(page->received[0]).value("about").toString(),
                 QStringLiteral("PadxBind"));
        page->received.clear();
        page->send(QStringLiteral(R"({"typeName":"PadxBind","document":"sha256:%1"})")
                       .arg(QString(64, QLatin1Char('c'))));
        QVERIFY(startSign(*page));
        QVERIFY(play(signature.mid(0, 100)));
        QCOMPARE(service.pad(QStringLiteral("button OK")), QStringLiteral("ok"));
        const int data = waitFor(*page, QStringLiteral("PadxSignData"));
        QVERIFY(data > 2);
        const QStringList types = replyTypes(page->received);
        QCOMPARE(types.mid(data - 2), (QStringList{"TavoOK", "TavoSignBase64", "PadxSignData"}));
        QCOMPARE(types.mid(0, data - 2).count(QStringLiteral("PadxInk")), data - 2);
        QVERIFY(differenceFromSamples(replyObject(page->received[data]).value("points").toArray(),
                                      signature.mid(0, 100))
                    .isEmpty());
        closePage(*page);
    }
};

QTEST_GUILESS_MAIN(TestSealed)
#include "tst_sealed.moc"

#include "tests/common/inprocess.h"
#include "tests/common/replies.h"
#include "web/dataconfig.h"
#include "web/seal.h"

#include <QtTest>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

// The protocol-2 page's seal in process, with the real reader on the virtual pad: what it seals
// for is the certificate as read with the configuration (no file is looked at when the signer
// confirms), and a seal held for want of the file's word sends nothing of the pen data.
class TestProtocol2Seal : public QObject, private InProcessServer
{
    Q_OBJECT

    QTemporaryDir dir;
    QByteArray pem;
    std::unique_ptr<WsClient> p2;

    bool openPage()
    {
        p2 = std::make_unique<WsClient>();
        if (!p2->open(port, QStringLiteral("/v2")) ||
            !QTest::qWaitFor([this] { return p2->received.size() == 1; }, 5000))
            return false;
        p2->received.clear();
        return true;
    }

    // A signing of a few reports, confirmed: what the page got up to what follows its image.
    QStringList signAndConfirm()
    {
        const int signs = commands(pad).count(1);
        p2->send(QStringLiteral("TavoStartSign"));
        if (!QTest::qWaitFor([&] { return commands(pad).count(1) == signs + 1; }, 5000))
            return {};
        for (int i = 0; i < 20; ++i)
            vpad::sendPen(pad, uint16_t(3000 + 40 * i), uint16_t(3000 + 20 * i), 500);
        vpad::sendButton(pad, vpad::Button::Confirm);
        const bool done = QTest::qWaitFor(
            [&] {
                const int image =
                    replyTypes(p2->received).indexOf(QStringLiteral("TavoSignBase64"));
                return image >= 0 && p2->received.size() > image + 1;
            },
            10000);
        return done ? p2->received : QStringList();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-nodes", "-newkey", "rsa:2048", "-keyout",
                       dir.filePath("seal.key"), "-out", dir.filePath("seal.pem"), "-subj",
                       "/CN=seal", "-days", "30"});
        QVERIFY(openssl.waitForFinished(60000) && openssl.exitCode() == 0);
        QFile file(dir.filePath("seal.pem"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        pem = file.readAll();
    }
    void init()
    {
        startServer();
        QVERIFY(openPage());
    }
    void cleanup()
    {
        p2.reset();
        stopServer();
    }

    // The bytes read with the configuration seal, though the file has gone since; what is
    // there at the confirm is never read. A certificate found to be a FIFO is named for it.
    void sealsForTheCertificateAsRead_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("last"); // the message after the image
        QTest::addColumn<QString>("said"); // the end of its message, for a PadxError
        QTest::addRow("read, and gone since") << int(ConfigBytes::Read) << "PadxSealed"
                                              << "";
        QTest::addRow("found to be a FIFO")
            << int(ConfigBytes::NotAFile) << "PadxError"
            << "the pen data was not sealed, so it was not sent: the seal certificate cannot be "
               "read: it is a FIFO, not a regular file";
    }
    void sealsForTheCertificateAsRead()
    {
        QFETCH(int, state);
        QFETCH(QString, last);
        QFETCH(QString, said);
        DataSettings data;
        data.sealCertificate = dir.filePath(QStringLiteral("gone/seal.pem"));
        data.liveInk = false;
        data.certificate.state = ConfigBytes::State(state);
        if (data.certificate.state == ConfigBytes::Read)
            data.certificate.bytes = pem;
        else
            data.certificate.why = QStringLiteral("it is a FIFO, not a regular file");
        server->setDataSettings(data);
        const QStringList got = signAndConfirm();
        QVERIFY(!got.isEmpty());
        QCOMPARE(replyTypes(got), (QStringList{"TavoOK", "TavoSignBase64", last}));
        if (!said.isEmpty())
            QCOMPARE(replyObject(got[2]).value("message").toString(), said);
    }

    // The seal held mid-signing, with the live ink on before: no ink from then on, and the
    // confirm gets seal-failed with what is amiss with the file, not where it is.
    void heldSealSendsNothingOfThePenData()
    {
        DataSettings data;
        data.sealCertificate = dir.filePath(QStringLiteral("seal.pem"));
        data.certificate.state = ConfigBytes::Read;
        data.certificate.bytes = pem;
        data.liveInk = true;
        server->setDataSettings(data);
        const int signs = commands(pad).count(1);
        p2->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(commands(pad).count(1), signs + 1);
        vpad::sendPen(pad, 3000, 3000, 500);
        QTRY_VERIFY(replyTypes(p2->received).contains(QStringLiteral("PadxInk")));

        server->setDataSettings(heldSeal(data, SealHold::Missing, QStringLiteral("is not there")));
        const int before = p2->received.size();
        for (int i = 0; i < 20; ++i)
            vpad::sendPen(pad, uint16_t(3100 + 40 * i), 3000, 500);
        vpad::sendButton(pad, vpad::Button::Confirm);
        QTRY_VERIFY(replyTypes(p2->received).contains(QStringLiteral("PadxError")));
        QCOMPARE(replyTypes(p2->received.mid(before)),
                 (QStringList{"TavoOK", "TavoSignBase64", "PadxError"}));
        const QJsonObject error = replyObject(p2->received.last());
        QCOMPARE(error.value("code").toString(), QStringLiteral("seal-failed"));
        QCOMPARE(error.value("message").toString(),
                 QStringLiteral("the pen data was not sealed, so it was not sent: the service's "
                                "configuration file is not there; the pen data stays sealed "
                                "until it is mended"));
    }
};

QTEST_MAIN(TestProtocol2Seal)
#include "tst_protocol2seal.moc"

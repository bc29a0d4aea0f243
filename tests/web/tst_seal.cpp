/*
 * Makes keys and certificates with the openssl command, seals pen records for them, and opens the
 * seals both with that command and with openSeal, so that two separate readers must agree on the
 * format. The fixtures are written once, before the tests, into a temporary folder; later tests
 * find them there by name, NAME.pem to seal for and NAME.key to open with. Around that round trip
 * stand table-driven checks of what makes a certificate unusable, of the sentences shown to a
 * page, of the record's JSON, and of how kept seals and opened records are judged. The records
 * come from fixed facts, so their contents can be compared exactly.
 */
#include "web/penrecord.h"
#include "web/qtcompat.h"
#include "web/seal.h"

#include <QtTest>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

// What one run of the command left behind. The output is filled in just for a run that ended; one
// that did not start or ran out of time leaves both arrays empty.
struct Run
{
    // Stays -1 when the process did not start, timed out or crashed. A normal exit gives 0 or
    // more, so a test for 0 fails in those cases too.
    int status = -1;
    QByteArray out, err;
};

// The openssl command, as a deployer's back office runs it: never the code under test.
Run openssl(const QStringList &arguments, const QByteArray &input = QByteArray())
{
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    Run run;
    if (!process.waitForStarted(10000))
        return run;
    // The input goes to standard input, and closing the channel gives the command its end of file.
    // Without the close, a command that reads standard input, such as the cms -encrypt further
    // down, would wait for more until the 60 seconds were over.
    process.write(input);
    process.closeWriteChannel();
    // A command still running after a minute is killed and then waited for, so that no live child
    // is left when the QProcess goes out of scope.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        return run;
    }
    // exitCode() means something just after a normal exit, so a crash is turned into -1 here and
    // cannot pass for a success.
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// A file that cannot be opened gives the same empty array as an empty file. The caller gets no
// error of its own; a lost fixture shows when the sealing or opening that uses it fails.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True when the whole of the bytes was taken. Truncating matters because the same name is written
// again by later rows (tampered.der), and a longer earlier content would otherwise leave its tail.
// The QFile closes on return, so the bytes are on their way out of its buffer before openssl is
// started on the file.
bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

} // namespace

// The seal of the pen data and the record inside it: certificates and keys made here by the
// openssl command, seals opened by that command as the deployer would open them.
class TestSeal : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString path(const QString &name) const { return dir.filePath(name); }

    // A key and a self-signed certificate, NAME.key and NAME.pem; days from now.
    bool makeCertificate(const QString &name, const QStringList &keyOptions,
                         const QString &extension = QString(), int days = 365)
    {
        // -x509 asks for a self-signed certificate instead of a request, and -nodes leaves the key
        // without a passphrase, so that later runs can use it unattended. -newkey has to stay last
        // in this list: its value is the first entry of keyOptions.
        QStringList arguments{QStringLiteral("req"), QStringLiteral("-x509"),
                              QStringLiteral("-nodes"), QStringLiteral("-newkey")};
        arguments << keyOptions;
        arguments << QStringLiteral("-keyout") << path(name + ".key") << QStringLiteral("-out")
                  << path(name + ".pem") << QStringLiteral("-subj")
                  << QStringLiteral("/O=Back office/CN=%1").arg(name) << QStringLiteral("-days")
                  << QString::number(days);
        // Used for keyUsage. With no extension given, nothing is asked of openssl about the uses
        // of the key, and the plain certificates are made that way.
        if (!extension.isEmpty())
            arguments << QStringLiteral("-addext") << extension;
        // The command's own complaint is logged here, because the QVERIFY around the call would
        // say no more than that it returned false.
        const Run run = openssl(arguments);
        if (run.status != 0)
            qWarning("%s", run.err.constData());
        return run.status == 0;
    }

    // The value that -newkey takes for an RSA key, as in "rsa:2048".
    static QStringList rsa(int bits) { return {QStringLiteral("rsa:%1").arg(bits)}; }
    // For an elliptic curve key the type and the curve are separate arguments: "ec" completes
    // -newkey, and -pkeyopt then names the curve.
    static QStringList ec(const QString &curve)
    {
        return {QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                QStringLiteral("ec_paramgen_curve:%1").arg(curve)};
    }

    // The same facts on each call, so a test can compare the record with literals or with facts()
    // itself. A test that needs others changes its own copy.
    PenRecordFacts facts() const
    {
        PenRecordFacts f;
        f.recordId = QStringLiteral("0b0e2d6c-4a4b-4d7e-9a57-3c2b1f00aa01");
        f.version = QStringLiteral("0.1.0");
        f.vendorId = 0xf042;
        f.productId = 0x0042;
        f.serial = QStringLiteral("VPAD0001");
        f.document = QStringLiteral(
            "sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
        f.startedAt = utcDateTime(QDate(2026, 12, 18), QTime(23, 40, 1, 250));
        // The 5 milliseconds are there for the padding: the record must end this time in .005Z,
        // where .5Z would mean half a second.
        f.confirmedAt = utcDateTime(QDate(2026, 12, 18), QTime(23, 40, 9, 5));
        f.png = QByteArray("abc");
        return f;
    }

private slots:
    // Runs once before the tests. A failure here makes Qt Test skip them, so they need not check
    // that the fixtures exist. The file names are repeated in the data tables below and have to be
    // changed in both places.
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY(makeCertificate(QStringLiteral("rsa"), rsa(2048)));
        QVERIFY(makeCertificate(QStringLiteral("ec"), ec(QStringLiteral("P-256"))));
        QVERIFY(makeCertificate(QStringLiteral("ec384"), ec(QStringLiteral("P-384"))));
        QVERIFY(makeCertificate(QStringLiteral("rsa1024"), rsa(1024)));
        // A key of 256 bits, the same size as P-256, so what sets this certificate apart from
        // ec.pem is its curve and not its strength.
        QVERIFY(makeCertificate(QStringLiteral("k1"), ec(QStringLiteral("secp256k1"))));
        QVERIFY(makeCertificate(QStringLiteral("ed"), {QStringLiteral("ed25519")}));
        // Two certificates that allow signatures alone, then two that allow just the use the seal
        // makes of their kind of key: keyEncipherment for RSA, which encrypts the content's key,
        // and keyAgreement for EC, which agrees on one.
        QVERIFY(makeCertificate(QStringLiteral("rsasign"), rsa(2048),
                                QStringLiteral("keyUsage=critical,digitalSignature")));
        QVERIFY(makeCertificate(QStringLiteral("ecsign"), ec(QStringLiteral("P-256")),
                                QStringLiteral("keyUsage=critical,digitalSignature")));
        QVERIFY(makeCertificate(QStringLiteral("rsaenc"), rsa(2048),
                                QStringLiteral("keyUsage=critical,keyEncipherment")));
        QVERIFY(makeCertificate(QStringLiteral("ecagree"), ec(QStringLiteral("P-256")),
                                QStringLiteral("keyUsage=critical,keyAgreement")));
        // Valid for 10 days, so it is inside the 30 days of the warning from the moment it is
        // made.
        QVERIFY(makeCertificate(QStringLiteral("soon"), rsa(2048), QString(), 10));
        QVERIFY(writeAll(path(QStringLiteral("garbage.pem")), "not a certificate\n"));
        // The key alone, no certificate: a mistake an administrator makes.
        QVERIFY(writeAll(path(QStringLiteral("keyonly.pem")),
                         readAll(path(QStringLiteral("rsa.key")))));
        // A good certificate followed by 70 * 1024 = 71680 line breaks, past the bound of 65536
        // bytes. The certificate at its head would parse, so the size is the one thing that can
        // refuse it.
        QVERIFY(writeAll(path(QStringLiteral("huge.pem")),
                         readAll(path(QStringLiteral("rsa.pem"))) + QByteArray(70 * 1024, '\n')));
        // Two certificates in one file (a chain pasted whole, or a new one put before the old).
        QVERIFY(
            writeAll(path(QStringLiteral("two.pem")), readAll(path(QStringLiteral("rsa.pem"))) +
                                                          readAll(path(QStringLiteral("ec.pem")))));
        // The key beside the certificate in one file is one certificate.
        QVERIFY(writeAll(path(QStringLiteral("withkey.pem")),
                         readAll(path(QStringLiteral("rsa.key"))) +
                             readAll(path(QStringLiteral("rsa.pem")))));
        QVERIFY(::mkfifo(QFile::encodeName(path(QStringLiteral("fifo.pem"))).constData(), 0600) ==
                0);
        QVERIFY(QFile::link(path(QStringLiteral("rsa.pem")), path(QStringLiteral("link.pem"))));
    }

    // What a certificate file holds, and what of it stops the seal.
    void certificates_data()
    {
        QTest::addColumn<QString>("file");    // in the test's folder; "/" first: as it stands
        QTest::addColumn<int>("daysFromNow"); // when it is looked at
        // Empty where no certificate could be read from the file. The test also uses it as a
        // switch: with a key type given, it goes on to check the subject, the hash and the dates.
        QTest::addColumn<QString>("keyType");
        QTest::addColumn<int>("bits");
        QTest::addColumn<QString>("problem"); // a phrase of the one problem; empty: usable
        // A phrase of the one warning; empty means that there must be none. A warning does not
        // make the certificate unusable.
        QTest::addColumn<QString>("warning");

        QTest::addRow("RSA 2048") << "rsa.pem" << 0 << "RSA" << 2048 << ""
                                  << "";
        QTest::addRow("EC P-256") << "ec.pem" << 0 << "EC" << 256 << ""
                                  << "";
        QTest::addRow("EC P-384") << "ec384.pem" << 0 << "EC" << 384 << ""
                                  << "";
        QTest::addRow("RSA with keyEncipherment") << "rsaenc.pem" << 0 << "RSA" << 2048 << ""
                                                  << "";
        QTest::addRow("EC with keyAgreement") << "ecagree.pem" << 0 << "EC" << 256 << ""
                                              << "";
        // The key's type and size are expected although the certificate is refused: a problem with
        // what was read does not wipe what was learnt from it.
        QTest::addRow("RSA 1024: too weak")
            << "rsa1024.pem" << 0 << "RSA" << 1024 << "RSA key of 1024 bits is too weak"
            << "";
        QTest::addRow("EC on secp256k1") << "k1.pem" << 0 << "EC" << 256 << "on the curve secp256k1"
                                         << "";
        QTest::addRow("Ed25519") << "ed.pem" << 0 << "ED25519" << 256
                                 << "padx42 seals for RSA or EC keys"
                                 << "";
        QTest::addRow("RSA for signatures only")
            << "rsasign.pem" << 0 << "RSA" << 2048 << "does not allow keyEncipherment"
            << "";
        QTest::addRow("EC for signatures only")
            << "ecsign.pem" << 0 << "EC" << 256 << "does not allow keyAgreement"
            << "";
        // 400 days from now is past the 365 days rsa.pem is valid for. The clock handed to the
        // inspection is moved, so no certificate with old dates has to be made.
        QTest::addRow("expired") << "rsa.pem" << 400 << "RSA" << 2048 << "the certificate expired"
                                 << "";
        QTest::addRow("not valid yet") << "rsa.pem" << -2 << "RSA" << 2048 << "is not valid before"
                                       << "";
        // rsa.pem is valid for 365 days from its making: 29 days before its end it is within
        // the 30 days of the warning, 31 days before it is not.
        QTest::addRow("29 days before the end: a warning")
            << "rsa.pem" << 365 - 29 << "RSA" << 2048 << ""
            << "the certificate expires on";
        // Looked at 365 - 31 = 334 days on, the certificate has 31 days left less the time since
        // it was made, still more than 30. The row before looks 336 days on and finds just under
        // 29.
        QTest::addRow("31 days before the end: none")
            << "rsa.pem" << 365 - 31 << "RSA" << 2048 << ""
            << "";
        QTest::addRow("expires within 30 days: sealed, with a warning")
            << "soon.pem" << 0 << "RSA" << 2048 << ""
            << "the certificate expires on";
        QTest::addRow("not a certificate")
            << "garbage.pem" << 0 << "" << 0 << "holds no X.509 certificate"
            << "";
        QTest::addRow("a private key, not a certificate")
            << "keyonly.pem" << 0 << "" << 0 << "holds no X.509 certificate"
            << "";
        QTest::addRow("too large a file") << "huge.pem" << 0 << "" << 0 << "larger than 65536 bytes"
                                          << "";
        QTest::addRow("not there") << "missing.pem" << 0 << "" << 0 << "is not there"
                                   << "";
        // The bare "/" is a mark that the test turns into the temporary folder's own path; it does
        // not look at the root of the file system.
        QTest::addRow("a folder") << "/" << 0 << "" << 0
                                  << "cannot be read: it is a folder, not a regular file"
                                  << "";
        // Never opened for reading: a FIFO would make the open wait for a writer.
        QTest::addRow("a FIFO") << "fifo.pem" << 0 << "" << 0
                                << "cannot be read: it is a FIFO, not a regular file"
                                << "";
        QTest::addRow("a symbolic link, even to a good certificate")
            << "link.pem" << 0 << "" << 0
            << "cannot be read: it is a symbolic link, which is not followed"
            << "";
        // The type and size are those of the first certificate in the file, the RSA one; ec.pem,
        // which follows it, shows in the count alone.
        QTest::addRow("two certificates in one file")
            << "two.pem" << 0 << "RSA" << 2048
            << "holds 2 certificates; it must hold the deployer's one alone"
            << "";
        QTest::addRow("the key beside the certificate") << "withkey.pem" << 0 << "RSA" << 2048 << ""
                                                        << "";
        // The test recognises this row by its tag. If the tag were changed here alone, the name
        // would be completed to an absolute path, the good certificate would be found and the row
        // would fail.
        QTest::addRow("a relative path") << "rsa.pem" << 0 << "" << 0 << "not an absolute path"
                                         << "";
    }
    void certificates()
    {
        QFETCH(QString, file);
        QFETCH(int, daysFromNow);
        QFETCH(QString, keyType);
        QFETCH(int, bits);
        QFETCH(QString, problem);
        QFETCH(QString, warning);
        // "/": the test's folder itself; a relative path as written; the others in the folder.
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        const QString where = file == QLatin1String("/")                ? dir.path()
                              : tag == QLatin1String("a relative path") ? file
                                                                        : path(file);
        // The real time is kept apart from the shifted one: the inspection gets now plus the row's
        // days, while the check of the validity dates at the end uses now itself.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const SealCertificate c = inspectSealCertificate(where, now.addDays(daysFromNow));
        QCOMPARE(c.keyType, keyType);
        QCOMPARE(c.keyBits, bits);
        QCOMPARE(c.usable(), problem.isEmpty());
        if (problem.isEmpty()) {
            QVERIFY2(c.problems.isEmpty(), qPrintable(c.problems.join('\n')));
        } else {
            // Exactly one problem, so a fixture that is wrong in a second way fails here even if
            // the expected phrase is among its problems.
            QCOMPARE(c.problems.size(), 1);
            QVERIFY2(c.problems[0].contains(problem), qPrintable(c.problems[0]));
        }
        if (warning.isEmpty()) {
            QCOMPARE(c.warnings, QStringList());
        } else {
            QCOMPARE(c.warnings.size(), 1);
            QVERIFY2(c.warnings[0].contains(warning), qPrintable(c.warnings[0]));
        }
        // For the rows whose certificate could be read, the refused ones included.
        if (!keyType.isEmpty()) {
            QVERIFY(c.read);
            // makeCertificate puts the name into the CN, so "ec384.pem" must give "CN=ec384". The
            // files two.pem and withkey.pem were put together from others, and the certificate
            // read from each of them is that of rsa.
            QVERIFY2(c.subject.contains(
                         QStringLiteral("CN=") +
                         file.section('.', 0, 0).replace("two", "rsa").replace("withkey", "rsa")),
                     qPrintable(c.subject));
            // A SHA-256 is 32 bytes, written here as 64 hex digits.
            QCOMPARE(c.sha256.size(), 64);
            // Compared with the real time, so it holds for the expired and the not yet valid rows
            // too: the certificates were made moments ago, whatever day the inspection was told.
            QVERIFY(c.notBefore.isValid() && c.notBefore <= now && now < c.notAfter);
        }
    }

    // What a page is told of a certificate's mistake: the path becomes "the seal certificate",
    // said once.
    void textForPage_data()
    {
        QTest::addColumn<QString>("sentence");
        QTest::addColumn<QString>("forPage");
        // The test passes this same path to sealTextForPage as the one to replace. The two
        // literals have to stay alike, or the path would be left standing in the sentence.
        const QString p = QStringLiteral("/etc/padx42/seal.pem");
        QTest::addRow("larger than the bound")
            << QStringLiteral("the seal certificate %1 is larger than 65536 bytes: not a "
                              "certificate")
                   .arg(p)
            << "the seal certificate is larger than 65536 bytes: not a certificate";
        QTest::addRow("not there") << QStringLiteral("the seal certificate %1 is not there").arg(p)
                                   << "the seal certificate is not there";
        QTest::addRow("a FIFO")
            << QStringLiteral("the seal certificate %1 cannot be read: it is a FIFO, not a "
                              "regular file")
                   .arg(p)
            << "the seal certificate cannot be read: it is a FIFO, not a regular file";
        // Here the path follows the name of the setting, with a hyphen and no article. It must
        // come out in the same words as the other forms: "the seal certificate" and the path, or
        // the path alone.
        QTest::addRow("a relative path")
            << QStringLiteral("seal-certificate %1 is not an absolute path").arg(p)
            << "the seal certificate is not an absolute path";
        QTest::addRow("no certificate in it")
            << QStringLiteral("%1 holds no X.509 certificate in PEM").arg(p)
            << "the seal certificate holds no X.509 certificate in PEM";
        // arg() puts the path in both places, so this row fails if just the first occurrence is
        // replaced.
        QTest::addRow("two mistakes")
            << QStringLiteral("%1: the certificate expired; %1 holds 2 certificates").arg(p)
            << "the seal certificate: the certificate expired; the seal certificate holds 2 "
               "certificates";
    }
    void textForPage()
    {
        QFETCH(QString, sentence);
        QFETCH(QString, forPage);
        QCOMPARE(sealTextForPage(sentence, QStringLiteral("/etc/padx42/seal.pem")), forPage);
    }

    // The facts --check shows, against what openssl itself says of the certificate.
    void summary()
    {
        const SealCertificate c =
            inspectSealCertificate(path("ec.pem"), QDateTime::currentDateTimeUtc());
        const Run fingerprint = openssl(
            {QStringLiteral("x509"), QStringLiteral("-in"), path("ec.pem"),
             QStringLiteral("-noout"), QStringLiteral("-fingerprint"), QStringLiteral("-sha256")});
        QCOMPARE(fingerprint.status, 0);
        // openssl prints a label, an equals sign and pairs of capital hex digits with colons
        // between them. What follows the sign, without colons and in small letters, is the form of
        // the sha256 field: "=AB:CD" becomes "abcd".
        const QString expected =
            QString::fromLatin1(fingerprint.out.trimmed()).section('=', 1).remove(':').toLower();
        QCOMPARE(c.sha256, expected);
        // The certificate was made with O before CN; the subject is given the other way round, the
        // most specific part first.
        QCOMPARE(c.subject, QStringLiteral("CN=ec,O=Back office"));
        const QString text = sealCertificateSummary(c);
        // prime256v1 is OpenSSL's name for the curve asked for as P-256 when the key was made.
        QVERIFY2(text.contains(QStringLiteral("EC prime256v1 (256 bits)")), qPrintable(text));
        QVERIFY2(text.contains(expected), qPrintable(text));
    }

    // Sealed here, opened by the openssl command with the private key: the same bytes; the
    // structure is an AuthEnvelopedData with AES-256-GCM and the key sent as documented.
    void sealOpensWithOpenssl_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("structure"); // what `openssl cms -cmsout -print` shows
        // With RSA the content's key is itself encrypted for the certificate, by OAEP with SHA-256
        // and MGF1; the content is under AES-256-GCM in each of the three rows.
        QTest::addRow("RSA-OAEP") << "rsa"
                                  << QStringList{"id-smime-ct-authEnvelopedData", "rsaesOaep",
                                                 "sha256", "mgf1", "aes-256-gcm"};
        // An EC key cannot encrypt the content's key directly. A secret is agreed by ECDH, a
        // wrapping key is derived from it with SHA-256, and that key wraps the content's key with
        // AES-256.
        QTest::addRow("ECDH P-256")
            << "ec"
            << QStringList{"id-smime-ct-authEnvelopedData", "dhSinglePass-stdDH-sha256kdf-scheme",
                           "id-aes256-wrap", "aes-256-gcm"};
        QTest::addRow("ECDH P-384")
            << "ec384"
            << QStringList{"id-smime-ct-authEnvelopedData", "dhSinglePass-stdDH-sha256kdf-scheme",
                           "aes-256-gcm"};
    }
    void sealOpensWithOpenssl()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, structure);
        const QByteArray record = penRecordJson(facts(), {{1, 2, 3, 4000000}}, 0);
        // Sealing is given the certificate alone. The private key comes in further down, where the
        // seal is opened.
        const SealOutcome seal = sealForCertificate(record, readAll(path(name + ".pem")));
        QVERIFY2(seal.ok(), qPrintable(seal.error));
        // The start of the record, with its fixed schema text, must not stand readable anywhere in
        // the seal.
        QVERIFY(!seal.bytes.contains(record.mid(0, 40)));
        const QString file = path(name + ".der");
        QVERIFY(writeAll(file, seal.bytes));
        const Run opened =
            openssl({QStringLiteral("cms"), QStringLiteral("-decrypt"), QStringLiteral("-inform"),
                     QStringLiteral("DER"), QStringLiteral("-in"), file, QStringLiteral("-inkey"),
                     path(name + ".key")});
        QVERIFY2(opened.status == 0, opened.err.constData());
        QCOMPARE(opened.out, record);
        // -cmsout -print parses the structure and prints it without any key, so the algorithms are
        // checked apart from the decryption.
        const Run printed = openssl({QStringLiteral("cms"), QStringLiteral("-cmsout"),
                                     QStringLiteral("-print"), QStringLiteral("-inform"),
                                     QStringLiteral("DER"), QStringLiteral("-in"), file});
        QCOMPARE(printed.status, 0);
        for (const QString &part : structure)
            QVERIFY2(printed.out.contains(part.toLatin1()), qPrintable(part));
        // And by the service's own opening, as --open-seal uses it.
        const SealOutcome back = openSeal(seal.bytes, readAll(path(name + ".key")));
        QVERIFY2(back.ok(), qPrintable(back.error));
        QCOMPARE(back.bytes, record);
    }

    // One flipped byte of the sealed content or of its tag: neither openssl nor the service
    // opens it. Another key does not open it either.
    void tamperedSealDoesNotOpen_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("where"); // tag-last, tag-first, content-last, content-middle,
                                            // content-first, other-key
        for (const char *name : {"rsa", "ec"})
            for (const char *where : {"tag-last", "tag-first", "content-last", "content-middle",
                                      "content-first", "other-key"})
                QTest::addRow("%s, %s", name, where) << name << where;
    }
    void tamperedSealDoesNotOpen()
    {
        QFETCH(QString, name);
        QFETCH(QString, where);
        const QByteArray record = penRecordJson(facts(), {{10, 20, 30, 1000}}, 0);
        // Sealed anew for each row, so one row's damage does not carry over to the next.
        const SealOutcome seal = sealForCertificate(record, readAll(path(name + ".pem")));
        QVERIFY(seal.ok());
        QByteArray bytes = seal.bytes;
        // The structure ends with the content (as long as the record: GCM adds nothing), the
        // tag's header (04 10) and the 16 bytes of the tag.
        const int tag = bytes.size() - 16, content = tag - 2 - record.size();
        // Proves the layout before the offsets are used: 04 is an octet string and 10 is its
        // length, 16. For a seal of 1000 bytes around a record of 300, the tag starts at 984, its
        // header at 982 and the content at 682, which makes 981 the content's last byte.
        QCOMPARE(bytes.mid(tag - 2, 2), QByteArray("\x04\x10", 2));
        const QMap<QString, int> at{{"tag-last", bytes.size() - 1},
                                    {"tag-first", tag},
                                    {"content-last", tag - 3},
                                    {"content-middle", content + record.size() / 2},
                                    {"content-first", content}};
        // The other key is of the same kind and size as the right one (RSA 2048, or EC on P-256),
        // so the refusal cannot come from a mismatch of key types. In that case the seal itself is
        // left as it was made.
        QString key = path(name + ".key");
        if (where == QLatin1String("other-key"))
            key = path(name == QLatin1String("rsa") ? "rsaenc.key" : "ecagree.key");
        else
            bytes[at.value(where)] = char(bytes[at.value(where)] ^ 0x01);
        const QString file = path(QStringLiteral("tampered.der"));
        QVERIFY(writeAll(file, bytes));
        const Run opened = openssl({QStringLiteral("cms"), QStringLiteral("-decrypt"),
                                    QStringLiteral("-inform"), QStringLiteral("DER"),
                                    QStringLiteral("-in"), file, QStringLiteral("-inkey"), key});
        // Its exit status is what tells: openssl writes what it deciphered before it checks the
        // tag (docs/protocol.md tells the deployer so).
        QVERIFY(opened.status != 0);
        // Stricter than the command: besides failing with an error, openSeal must hand back none
        // of the content, not even what it could decipher before the tag was checked.
        const SealOutcome back = openSeal(bytes, readAll(key));
        QVERIFY(!back.ok());
        QVERIFY(back.bytes.isEmpty());
        QVERIFY(!back.error.isEmpty());
    }

    // Only what the service makes is opened: an EnvelopedData (no integrity) of the same record
    // for the same key, and what is not CMS, are refused.
    void openRefusesOtherStructures()
    {
        const QByteArray record = penRecordJson(facts(), {}, 0);
        // The command reads the record from standard input, as no -in is given; -binary keeps it
        // from changing the line ends. With CBC it writes a plain EnvelopedData, which carries no
        // tag to check.
        const Run cbc = openssl({QStringLiteral("cms"), QStringLiteral("-encrypt"),
                                 QStringLiteral("-aes-256-cbc"), QStringLiteral("-binary"),
                                 QStringLiteral("-outform"), QStringLiteral("DER"),
                                 QStringLiteral("-recip"), path("rsa.pem")},
                                record);
        QCOMPARE(cbc.status, 0);
        // The key is the right one for this structure, so the refusal must rest on its type; the
        // phrase looked for in the error confirms that.
        const SealOutcome enveloped = openSeal(cbc.out, readAll(path("rsa.key")));
        QVERIFY(!enveloped.ok());
        QVERIFY2(enveloped.error.contains(QStringLiteral("not an AuthEnvelopedData")),
                 qPrintable(enveloped.error));
        QVERIFY(!openSeal(record, readAll(path("rsa.key"))).ok());
        QVERIFY(!openSeal(QByteArray(), readAll(path("rsa.key"))).ok());
        const SealOutcome seal = sealForCertificate(record, readAll(path("rsa.pem")));
        // A good seal with one zero byte after it. What is opened has to be the seal and nothing
        // more, so trailing bytes are refused and not ignored.
        QVERIFY(!openSeal(seal.bytes + QByteArray(1, '\0'), readAll(path("rsa.key"))).ok());
        QVERIFY(!openSeal(seal.bytes, QByteArray("no key")).ok());
    }

    void sealNeedsACertificate()
    {
        // sealForCertificate takes the bytes of the certificate, not a path, and has to refuse bad
        // ones by itself: no inspection comes before it here.
        const SealOutcome seal = sealForCertificate("x", readAll(path("garbage.pem")));
        QVERIFY(!seal.ok());
        QVERIFY(seal.bytes.isEmpty());
    }

    // The record, member by member, as docs/protocol.md writes it.
    void record()
    {
        // Raw values at their edges: 65535, the most 16 bits hold, is far above rawMaxX and must
        // still be written as it came, not cut to the pad's range. The 3 is the count of dropped
        // points.
        const QByteArray json =
            penRecordJson(facts(), {{5130, 2210, 0, 520000}, {65535, 0, 1023, 5600000}}, 3);
        QJsonParseError error;
        const QJsonObject r = QJsonDocument::fromJson(json, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        // Checked in the bytes, because QJsonObject sorts its members and so cannot tell which one
        // was written first.
        QVERIFY(json.startsWith(R"({"schema":"padx42-pen-data/1",)"));
        QCOMPARE(r.value("recordId").toString(), facts().recordId);
        QCOMPARE(r.value("service").toObject(),
                 (QJsonObject{{"name", "padx42"}, {"version", "0.1.0"}}));
        // 0xf042 is 61506 and 0x0042 is 66: the ids are written as decimal numbers. The whole
        // object is compared, so an added member would fail as well.
        QCOMPARE(r.value("pad").toObject(),
                 (QJsonObject{{"vendorId", 61506}, {"productId", 66}, {"serial", "VPAD0001"}}));
        QCOMPARE(r.value("document").toString(),
                 QStringLiteral(
                     "sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"));
        QCOMPARE(r.value("startedAt").toString(), QStringLiteral("2026-12-18T23:40:01.250Z"));
        QCOMPARE(r.value("confirmedAt").toString(), QStringLiteral("2026-12-18T23:40:09.005Z"));
        // SHA-256 of "abc" (FIPS 180-2's example).
        QCOMPARE(r.value("image").toObject(),
                 (QJsonObject{{"type", "image/png"},
                              {"bytes", 3},
                              {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff"
                                         "61f20015ad"}}));
        QCOMPARE(r.value("canvas").toObject(), (QJsonObject{{"width", 800}, {"height", 420}}));
        const QJsonObject mapping = r.value("mapping").toObject();
        QCOMPARE(mapping.value("rawMaxX").toInt(), 10206);
        QCOMPARE(mapping.value("rawMaxY").toInt(), 7422);
        QCOMPARE(mapping.value("scaleX").toInt(), 800);
        QCOMPARE(mapping.value("scaleY").toInt(), 480);
        // 1/1024 is a power of two, which a double holds exactly, so comparing for equality is
        // sound here.
        QCOMPARE(mapping.value("pressureScale").toDouble(), 1.0 / 1024);
        QCOMPARE(mapping.value("widthFactor").toInt(), 6);
        // Written as the hello writes it, the drawable area too.
        QVERIFY(json.contains(
            R"(,"mapping":{"rawMaxX":10206,"scaleX":800,"rawMaxY":7422,"scaleY":480,"pressureScale":0.0009765625,"widthFactor":6,"drawable":{"minX":1,"minY":1,"maxX":799,"maxY":409}},)"));
        // The time is divided by a million on its way into the record: 520000 becomes 0.52 and
        // 5600000 becomes 5.6. The text is compared so that the form of the numbers counts too,
        // and the closing brace shows that dropped is the last member.
        QVERIFY(json.contains(R"("points":[[5130,2210,0,0.52],[65535,0,1023,5.6]],"dropped":3})"));
        QCOMPARE(r.value("dropped").toInt(), 3);
    }

    // The deployer keeps a seal as its DER, its base64 or the whole message: each is the same
    // DER; anything else is none.
    void keptSeals_data()
    {
        QTest::addColumn<QByteArray>("kept");
        QTest::addColumn<bool>("isSeal");
        // Only the beginning of a DER structure: 30 opens a sequence and 82 01 00 gives it a
        // length of 256, yet two bytes follow. It has to be accepted all the same, so sealDerOf
        // does not hold the length against the input.
        const QByteArray der("\x30\x82\x01\x00\x06\x0b", 6);
        QTest::addRow("DER") << der << true;
        QTest::addRow("base64") << der.toBase64() << true;
        // The line break that a text file or a command usually leaves at the end must not spoil
        // the base64.
        QTest::addRow("base64 and a line break") << der.toBase64() + "\n" << true;
        QTest::addRow("the message")
            << QByteArray(R"({"typeName":"PadxSealed","format":"cms","data":")") + der.toBase64() +
                   "\"}"
            << true;
        // This row and the next each differ from the accepted message in one member, first the
        // type and then the format, so each of the two has to be checked.
        QTest::addRow("another message")
            << QByteArray(R"({"typeName":"PadxSignData","format":"cms","data":")") +
                   der.toBase64() + "\"}"
            << false;
        QTest::addRow("another format")
            << QByteArray(R"({"typeName":"PadxSealed","format":"pgp","data":")") + der.toBase64() +
                   "\"}"
            << false;
        QTest::addRow("base64 of something else") << QByteArray("aGVsbG8=") << false;
        // The exclamation mark is not in the base64 alphabet. Qt's decoder skips such characters
        // unless told otherwise, so this row makes sure that the input is refused and not decoded
        // around them.
        QTest::addRow("not base64") << QByteArray("MIIB!!") << false;
        QTest::addRow("nothing") << QByteArray() << false;
    }
    void keptSeals()
    {
        QFETCH(QByteArray, kept);
        QFETCH(bool, isSeal);
        QCOMPARE(sealDerOf(kept),
                 isSeal ? QByteArray("\x30\x82\x01\x00\x06\x0b", 6) : QByteArray());
    }

    // The deployer's check of an opened record: the service's own is whole; each member taken
    // out or spoilt is named.
    void recordChecks_data()
    {
        QTest::addColumn<QString>("member");   // taken out or spoilt; empty: the record as made
        QTest::addColumn<QJsonValue>("value"); // its new value; undefined: taken out
        QTest::addColumn<QString>("problem");
        // The value is not looked at in this row, because an empty member name leaves the record
        // alone.
        QTest::addRow("as made") << "" << QJsonValue() << "";
        QTest::addRow("another schema")
            << "schema" << QJsonValue("padx42-pen-data/2") << "the schema is not padx42-pen-data/1";
        // Undefined and null are different values in Qt's JSON: undefined tells the test to take
        // the member out, whereas a null would be put in as its new value.
        QTest::addRow("no points")
            << "points" << QJsonValue(QJsonValue::Undefined) << "points is missing";
        // The member is there but of the wrong shape, and the problem is worded as for one that is
        // absent. The rows for the document, the image and the time expect the same.
        QTest::addRow("a point of three values")
            << "points" << QJsonValue(QJsonArray{QJsonArray{1, 2, 3}}) << "points is missing";
        // The prefix is right, but two hex digits follow where a SHA-256 has 64.
        QTest::addRow("a document that is no hash")
            << "document" << QJsonValue("sha256:00") << "document is missing";
        QTest::addRow("no image hash")
            << "image" << QJsonValue(QJsonObject{{"bytes", 3}}) << "image is missing";
        QTest::addRow("a time that is no time")
            << "confirmedAt" << QJsonValue("yesterday") << "confirmedAt is missing";
        QTest::addRow("no dropped")
            << "dropped" << QJsonValue(QJsonValue::Undefined) << "dropped is missing";
    }
    void recordChecks()
    {
        QFETCH(QString, member);
        QFETCH(QJsonValue, value);
        QFETCH(QString, problem);
        // Each row starts from a good record and changes one member, so the single problem found
        // must come from that change.
        QJsonObject record =
            QJsonDocument::fromJson(penRecordJson(facts(), {{1, 2, 3, 4}}, 0)).object();
        if (!member.isEmpty()) {
            if (value.isUndefined())
                record.remove(member);
            else
                record.insert(member, value);
        }
        // toJson() writes the members sorted and indented, unlike penRecordJson. The check
        // therefore has to accept a record whatever the order and spacing of its members.
        const QStringList problems = penRecordProblems(QJsonDocument(record).toJson());
        if (problem.isEmpty()) {
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        } else {
            QCOMPARE(problems.size(), 1);
            QVERIFY2(problems[0].contains(problem), qPrintable(problems[0]));
        }
        // Valid JSON, but an array at the top. It does not depend on the row and is simply
        // repeated with each.
        QCOMPARE(penRecordProblems("[1]"), QStringList{"the content is not a JSON object"});
    }

    // No serial reported, no document bound, nothing drawn: the members say so plainly.
    void recordWithoutSerialOrDocument()
    {
        PenRecordFacts f = facts();
        f.serial.clear();
        f.document.clear();
        f.png.clear();
        const QJsonObject r = QJsonDocument::fromJson(penRecordJson(f, {}, 0)).object();
        // The two absences are written differently: an unreported serial is left out of the pad,
        // while an unbound document stays as a member with the value null. A reader of the record
        // can count on the document member being there.
        QVERIFY(!r.value("pad").toObject().contains("serial"));
        QVERIFY(r.contains("document"));
        QVERIFY(r.value("document").isNull());
        QCOMPARE(r.value("points").toArray().size(), 0);
        // SHA-256 of nothing.
        QCOMPARE(
            r.value("image").toObject().value("sha256").toString(),
            QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    }
};

// Runs under a QCoreApplication, so the test needs no display. The include after it brings in the
// meta-object code that moc makes for a Q_OBJECT class declared in a source file; without it the
// test would not link.
QTEST_GUILESS_MAIN(TestSeal)
#include "tst_seal.moc"

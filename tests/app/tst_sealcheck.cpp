/*
 * Checks two things that need no pad, service or certificate: the report that deskProblems(),
 * deskWarnings(), deskCheckText() and deskCheckJson() make from a DeskCheck, and how
 * parseCommandLine() reads the options for opening a seal. The report rows start from one desk
 * that is in order and alter a few facts, so whatever differs in the result comes from those
 * facts. Each row then goes through the problem list, the warning list, the text and the JSON,
 * which must agree with each other.
 */
#include "app/commandline.h"
#include "app/deskcheck.h"
#include "app/sealcheck.h"
#include "web/qtcompat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

// Lets a QVariant hold a DeskCheck, which Qt Test needs to use it as a column of a data table.
Q_DECLARE_METATYPE(DeskCheck)

namespace {
const QString kCertificate = QStringLiteral("/etc/padx42/seal.pem");

// A desk where signing works, whose file names a seal certificate that seals.
DeskCheck sealedDesk()
{
    // The first row expects neither problems nor warnings from this desk. Each fact set here must
    // therefore stay acceptable, or the extra finding would upset the counts in the other rows
    // too.
    DeskCheck c;
    c.version = QStringLiteral("0.1.0");
    c.vendorId = 0xf042;
    c.productId = 0x0042;
    c.pad.attached = true;
    c.pad.hidInterfaces = {0, 1};
    c.pad.hidPath = QStringLiteral("1-4:1.1");
    c.pad.canOpen = true;
    c.port.port = 12349;
    c.tray.platform = QStringLiteral("xcb");
    c.tray.display = QStringLiteral(":0");
    c.tray.icon = TrayKind::XEmbed;
    c.config.path = QStringLiteral("/etc/padx42/padx42.conf");
    c.config.found = true;
    c.config.data.sealCertificate = kCertificate;
    c.config.data.liveInk = false;
    // The same path as in the settings: the settings say which certificate is wanted, and this
    // part says what was found there.
    c.seal.path = kCertificate;
    c.seal.read = true;
    c.seal.subject = QStringLiteral("CN=Back office,O=Bank");
    c.seal.keyType = QStringLiteral("RSA");
    c.seal.keyBits = 3072;
    // certificateLine() expects both times back to the minute, marked as UTC.
    c.seal.notBefore = utcDateTime(QDate(2026, 1, 1), QTime(0, 0));
    c.seal.notAfter = utcDateTime(QDate(2028, 1, 1), QTime(0, 0));
    // A SHA-256 digest is 256 bits, which makes 64 hexadecimal digits of 4 bits each.
    c.seal.sha256 = QString(64, QLatin1Char('e'));
    return c;
}
} // namespace

// What --check says of the pen data, over hand-made findings: the certificate's facts, its
// mistakes as problems, and the warnings of a seal that the page could see around.
class TestSealCheck : public QObject
{
    Q_OBJECT

private slots:
    void verdict_data()
    {
        QTest::addColumn<DeskCheck>("desk");
        // The number of phrases matters as much as their text: verdict() compares the list sizes
        // before it looks at the entries.
        QTest::addColumn<QStringList>("problems"); // a phrase of each, in order
        QTest::addColumn<QStringList>("warnings");
        QTest::addColumn<QString>("penData"); // a phrase of the "pen data" line

        // Each row stores a copy of d, so changing d afterwards leaves the earlier rows as they
        // were. Rows that do not start from a new sealedDesk() build on the row before.
        DeskCheck d = sealedDesk();
        QTest::addRow("a certificate that seals")
            << d << QStringList() << QStringList()
            << "sealed for the certificate (PadxSealed); live ink off";
        d.config.data.liveInk = true;
        QTest::addRow("live-ink=true beside it: a warning")
            << d << QStringList() << QStringList{"live-ink=true beside seal-certificate"}
            << "live ink on";
        d = sealedDesk();
        // The finding is placed in the certificate's own list, and the row shows that the desk's
        // warnings pass it on while the pen data still counts as sealed.
        d.seal.warnings =
            QStringList{QStringLiteral("/etc/padx42/seal.pem: the certificate expires on x")};
        QTest::addRow("expiring soon: a warning")
            << d << QStringList() << QStringList{"the certificate expires on"} << "sealed";
        d = sealedDesk();
        // The settings still name a certificate, but one with a problem seals nothing, so the pen
        // data is not sent at all and does not go out in the clear.
        d.seal.problems =
            QStringList{QStringLiteral("/etc/padx42/seal.pem: the certificate expired on x")};
        QTest::addRow("expired: a problem, nothing sealed")
            << d << QStringList{"the certificate expired"} << QStringList()
            << "not sent: the certificate seals nothing";
        d = sealedDesk();
        // A default certificate with only its path set stands for a file that could not be found.
        // Two entries show that each one is reported separately and in order.
        d.seal = SealCertificate();
        d.seal.path = kCertificate;
        d.seal.problems =
            QStringList{QStringLiteral("the seal certificate /etc/padx42/seal.pem is not there"),
                        QStringLiteral("x")};
        QTest::addRow("not there: each mistake a problem")
            << d << QStringList{"is not there", "x"} << QStringList() << "not sent";
        d = sealedDesk();
        // Default settings name no certificate, and the default SealCertificate matches them.
        d.config.data = DataSettings();
        d.seal = SealCertificate();
        QTest::addRow("no certificate: nothing of a seal")
            << d << QStringList() << QStringList() << "in the clear to protocol-2 pages";
        // Goes on from the row before, still without a certificate. liveInkSet marks the value as
        // one that was set, and the line then ends in "live ink off".
        d.config.data.liveInk = false;
        d.config.data.liveInkSet = true;
        QTest::addRow("no certificate, live ink off")
            << d << QStringList() << QStringList() << "no seal-certificate set); live ink off";

        // The running service holds its seal while the file does not say what is sealed: a
        // problem whatever this check read of the file, and no pen data in the clear.
        const QString held = QStringLiteral(
            "/etc/padx42/padx42.conf is not there, and the pen data has been sealed: ...");
        d = sealedDesk();
        d.config.found = false;
        d.config.data = DataSettings();
        d.seal = SealCertificate();
        // Gives the optional service a value, as if a running one had answered. Before this, the
        // desk has no service at all.
        d.service = ServiceState();
        d.service->sealHeld = held;
        QTest::addRow("the service holds its seal, the file gone")
            << d << QStringList{"the running padx42 holds its seal: " + held} << QStringList()
            << "not sent: the running padx42 holds its seal";
        // The file read by this check is in order again, so the pen data line says sealed, yet the
        // running service still reports its hold and that remains a problem.
        d = sealedDesk();
        d.service = ServiceState();
        d.service->sealHeld = held;
        QTest::addRow("the service holds its seal, the file mended since")
            << d << QStringList{"the running padx42 holds its seal"} << QStringList()
            << "sealed for the certificate";
        // The service is still there, with no hold: an answering service is no problem in itself.
        d.service->sealHeld.clear();
        QTest::addRow("the service holds none")
            << d << QStringList() << QStringList() << "sealed for the certificate";
    }
    // Runs one desk through the lists, the text and the JSON. The expected phrases are parts of
    // the messages, so wording around them may change without breaking a row.
    void verdict()
    {
        QFETCH(DeskCheck, desk);
        QFETCH(QStringList, problems);
        QFETCH(QStringList, warnings);
        QFETCH(QString, penData);
        const QVector<DeskProblem> foundProblems = deskProblems(desk);
        const QVector<DeskProblem> foundWarnings = deskWarnings(desk);
        // The same checks serve both lists, problems first. The sizes are compared before the
        // loop, so expected[i] stays within range.
        for (const auto &[found, expected] :
             {std::pair(foundProblems, problems), std::pair(foundWarnings, warnings)}) {
            QCOMPARE(found.size(), expected.size());
            for (int i = 0; i < found.size(); ++i) {
                QVERIFY2(found[i].what.contains(expected[i]), qPrintable(found[i].what));
                // Each finding must also tell the user what to do about it, whatever that text
                // says.
                QVERIFY(!found[i].fix.isEmpty());
            }
        }
        const QString text = deskCheckText(desk);
        // Takes what follows the first "pen data:" and cuts it at the next line break, so a phrase
        // elsewhere in the report cannot satisfy the row. Without that label the result is empty
        // and the check fails.
        const QString line = text.section(QStringLiteral("pen data:"), 1).section('\n', 0, 0);
        QVERIFY2(line.contains(penData), qPrintable(text));
        // The certificate line must be there when the settings seal the data and must be absent
        // when they do not.
        QCOMPARE(text.contains(QLatin1String("seal certificate:  /etc/padx42/seal.pem")),
                 desk.config.data.sealed());

        const QJsonObject json = QJsonDocument::fromJson(deskCheckJson(desk)).object();
        // Problems alone decide this value. In the row that expires soon there is a warning and no
        // problem, so canSign stays true.
        QCOMPARE(json.value("canSign").toBool(), problems.isEmpty());
        const QJsonObject pen = json.value("penData").toObject();
        const QString held = desk.service ? desk.service->sealHeld : QString();
        // Without a hold the key must be present with a JSON null. A key left out reads as
        // undefined, which does not equal null.
        QCOMPARE(pen.value("heldByService"), held.isEmpty() ? QJsonValue() : QJsonValue(held));
        // This one follows the settings, while sealsNow below follows the certificate: a desk can
        // be set to seal and yet have a certificate that cannot be used.
        QCOMPARE(pen.value("sealed").toBool(), desk.config.data.sealed());
        QCOMPARE(pen.value("liveInk").toBool(), desk.config.data.liveInk);
        QCOMPARE(pen.contains("certificate"), desk.config.data.sealed());
        if (desk.config.data.sealed()) {
            QCOMPARE(pen.value("sealsNow").toBool(), desk.seal.usable());
            QCOMPARE(pen.value("certificate").toObject().value("problems").toArray().size(),
                     desk.seal.problems.size());
        }
    }

    // The certificate line names what the deployer checks it by.
    void certificateLine()
    {
        // Checks the whole line in one piece, so the order of its parts, the units and the date
        // format are fixed here too.
        const QString text = deskCheckText(sealedDesk());
        QVERIFY2(text.contains(
                     QStringLiteral(
                         "seal certificate:  /etc/padx42/seal.pem: CN=Back office,O=Bank, RSA 3072 "
                         "bits, valid 2026-01-01 00:00 to 2028-01-01 00:00 (UTC), sha256 ") +
                     QString(64, QLatin1Char('e'))),
                 qPrintable(text));
    }

    // --open-seal FILE --key KEY [--image PNG]: each option takes the argument after it.
    void openSealCommandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // The action is kept as an int, so the enum need not be registered as a type for the data
        // table.
        QTest::addColumn<int>("action");
        QTest::addColumn<QStringList>("files"); // seal, key, image
        QTest::addColumn<QString>("error");
        QTest::addRow("seal and key")
            << QStringList{"--open-seal", "s.der", "--key", "k.pem"} << int(CommandLine::OpenSeal)
            << QStringList{"s.der", "k.pem", ""} << "";
        // The options are accepted in any order. The list of files keeps its own order of seal,
        // key, image.
        QTest::addRow("the key first, and an image")
            << QStringList{"--key", "k.pem", "--image", "sign.png", "--open-seal", "s.der"}
            << int(CommandLine::OpenSeal) << QStringList{"s.der", "k.pem", "sign.png"} << "";
        // The argument after --open-seal is taken as it stands, so --check becomes a file name
        // here and does not start a check.
        QTest::addRow("a file named like an option is a file")
            << QStringList{"--open-seal", "--check", "--key", "k.pem"} << int(CommandLine::OpenSeal)
            << QStringList{"--check", "k.pem", ""} << "";
        // The seal file that was read stays in the result even though the command line is refused.
        QTest::addRow("no key") << QStringList{"--open-seal", "s.der"} << int(CommandLine::Error)
                                << QStringList{"s.der", "", ""}
                                << "--open-seal FILE goes with --key KEY";
        QTest::addRow("a key alone")
            << QStringList{"--key", "k.pem"} << int(CommandLine::Error)
            << QStringList{"", "k.pem", ""} << "--open-seal FILE goes with --key KEY";
        // --key has nothing after it, and that error is reported rather than the more general one
        // about the two options going together.
        QTest::addRow("the last option without its file")
            << QStringList{"--open-seal", "s.der", "--key"} << int(CommandLine::Error)
            << QStringList{"s.der", "", ""} << "--key needs a file after it";
        // An empty name is refused like an absent one, but it still counts as the argument of
        // --open-seal: the key after it is read as usual.
        QTest::addRow("an empty file name")
            << QStringList{"--open-seal", "", "--key", "k.pem"} << int(CommandLine::Error)
            << QStringList{"", "k.pem", ""} << "--open-seal needs a file after it";
        // Without --help this line would be an error for want of a key. With it the action is Help
        // and the error stays empty.
        QTest::addRow("--help wins")
            << QStringList{"--open-seal", "s.der", "--help"} << int(CommandLine::Help)
            << QStringList{"s.der", "", ""} << "";
    }
    void openSealCommandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, action);
        QFETCH(QStringList, files);
        QFETCH(QString, error);
        const CommandLine line = parseCommandLine(arguments);
        QCOMPARE(int(line.action), action);
        QCOMPARE((QStringList{line.sealFile, line.keyFile, line.imageFile}), files);
        QCOMPARE(line.error, error);
        // Ties the help text to the options tested above, spelled exactly like this.
        for (const char *option : {"--open-seal FILE --key KEY [--image PNG]"})
            QVERIFY2(usageText().contains(QLatin1String(option)), option);
    }
};

QTEST_GUILESS_MAIN(TestSealCheck)
#include "tst_sealcheck.moc"

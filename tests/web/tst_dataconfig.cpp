#include "tests/common/configstate.h"
#include "tests/common/logcapture.h"
#include "web/config.h"
#include "web/dataconfig.h"

#include <QtTest>

#include <utility>

#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_METATYPE(SealHold)

namespace {
const OriginPolicy kBuilt = originPolicyFromEntries({QStringLiteral("https://built.example")});
using configstate::writeInPlace;
} // namespace

// The [data] group once the service runs: a seal ends only by the file's own word
// (seal-certificate=none); every other state of the file holds it, with nothing of the pen data
// sent. Files in a folder of the test's own.
class TestDataConfig : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString file() const { return dir.filePath(QStringLiteral("padx42.conf")); }
    QString certificate() const { return dir.filePath(QStringLiteral("seal.pem")); }

    bool place(const QByteArray &what) const { return configstate::place(file(), what); }

    // The file read again while the service runs, with before in force.
    ServiceConfig follow(const DataSettings &before) const
    {
        const ConfigBytes bytes = readConfigBytes(file());
        return followSeal(before, serviceConfigFrom(file(), bytes, kBuilt, true), bytes);
    }

    DataSettings sealedWith(const QString &path, bool liveInk = false) const
    {
        DataSettings d;
        d.sealCertificate = path;
        d.liveInk = liveInk;
        return d;
    }

private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }

    // seal-certificate=none: no seal, in so many words; at start as a file without the key.
    void noneIsSaid_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("none");
        QTest::addRow("none") << QByteArray("[data]\nseal-certificate=none\n") << true;
        QTest::addRow("None with blanks")
            << QByteArray("[data]\nseal-certificate = None \n") << true;
        QTest::addRow("the key empty: not said")
            << QByteArray("[data]\nseal-certificate=\n") << false;
        QTest::addRow("no key") << QByteArray("[web]\n") << false;
        QTest::addRow("a file named none elsewhere is a path")
            << QByteArray("[data]\nseal-certificate=/etc/none\n") << false;
    }
    void noneIsSaid()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, none);
        QVERIFY(place(text));
        const ServiceConfig c = readServiceConfig(file(), kBuilt, true);
        QCOMPARE(c.data.sealNone, none);
        QCOMPARE(c.data.sealed(), text.contains("/etc/none"));
        QVERIFY2(c.problems.isEmpty(), qPrintable(c.problems.join('\n')));
        if (none)
            QVERIFY(c.data.liveInk); // as without a certificate
    }

    // Each state the file can be in once the service has sealed; and the same states without a
    // seal before, which hold nothing.
    void heldUntilTheFileSays_data()
    {
        QTest::addColumn<bool>("sealedBefore");
        QTest::addColumn<QByteArray>("what");   // see configstate::place
        QTest::addColumn<SealHold>("hold");     // None: not held
        QTest::addColumn<QString>("sealedFor"); // the certificate in force after; "" none
        QTest::addColumn<QString>("reason");    // a phrase of the held seal's problem

        const QString before = certificate();
        const auto held = [](const char *tag, const QByteArray &what, SealHold hold,
                             const QString &cert, const char *reason) {
            QTest::addRow("%s", tag) << true << what << hold << cert << QString::fromUtf8(reason);
        };
        held("not there", "-", SealHold::Missing, before, "is not there");
        held("empty", "", SealHold::Empty, before, "is empty");
        held("blank lines only", "\n\n", SealHold::Empty, before, "is empty");
        held("cut short: its [web] half only", "[web]\nallowed-origins=https://shop.example\n",
             SealHold::NoCertificate, before, "names no seal certificate");
        held("cut short inside [data]", "[web]\nallowed-origins=https://shop.example\n[da",
             SealHold::NoCertificate, before, "names no seal certificate");
        held("comments only", "; seal-certificate=/s.pem\n", SealHold::NoCertificate, before,
             "names no seal certificate");
        held("the key empty", "[data]\nseal-certificate=\n", SealHold::NoCertificate, before,
             "names no seal certificate");
        held("live-ink=true and no certificate", "[data]\nlive-ink=true\n", SealHold::NoCertificate,
             before, "names no seal certificate");
        held("a FIFO", "fifo", SealHold::Unreadable, before,
             "cannot be read: it is a FIFO, not a regular file");
        held("a folder", "folder", SealHold::Unreadable, before,
             "cannot be read: it is a folder, not a regular file");
        held("a link to nothing", "dangling link", SealHold::Unreadable, before,
             "cannot be read: it is a symbolic link to nothing");
        held("too large", "too large", SealHold::Unreadable, before,
             "cannot be read: it is larger than 1048576 bytes");
        if (::geteuid() != 0) // root reads a file of mode 0000 all the same
            held("not this user's to read", "mode 0", SealHold::Unreadable, before,
                 "cannot be read by this user");
        QTest::addRow("another certificate: sealed for it")
            << true << QByteArray("[data]\nseal-certificate=/etc/other.pem\n") << SealHold::None
            << "/etc/other.pem"
            << "";
        QTest::addRow("a relative certificate: kept, so nothing is sent in the clear")
            << true << QByteArray("[data]\nseal-certificate=other.pem\n") << SealHold::None
            << "other.pem"
            << "";
        QTest::addRow("none: the seal is off")
            << true << QByteArray("[data]\nseal-certificate=none\n") << SealHold::None << ""
            << "";
        QTest::addRow("NONE: the seal is off")
            << true << QByteArray("[data]\nseal-certificate=NONE\n") << SealHold::None << ""
            << "";
        for (const auto &[tag, what] : {std::pair("no file", "-"), std::pair("an empty one", ""),
                                        std::pair("[web] alone", "[web]\n")})
            QTest::addRow("without a seal before, %s is read as at start", tag)
                << false << QByteArray(what) << SealHold::None << ""
                << "";
    }
    void heldUntilTheFileSays()
    {
        QFETCH(bool, sealedBefore);
        QFETCH(QByteArray, what);
        QFETCH(SealHold, hold);
        QFETCH(QString, sealedFor);
        QFETCH(QString, reason);
        QVERIFY(place(what));
        const DataSettings before = sealedBefore ? sealedWith(certificate(), true) : DataSettings();
        const ServiceConfig read = serviceConfigFrom(file(), readConfigBytes(file()), kBuilt, true);
        const ServiceConfig c = follow(before);
        QFile::setPermissions(file(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QCOMPARE(c.data.hold, hold);
        QCOMPARE(c.data.sealCertificate, sealedFor);
        QCOMPARE(c.data.sealed(), !sealedFor.isEmpty());
        // The rest of the file holds as it was read: the origins too.
        QCOMPARE(c.origins, read.origins);
        QCOMPARE(c.unreadable, read.unreadable);
        if (hold == SealHold::None) {
            QCOMPARE(c.data, read.data);
            QCOMPARE(c.problems, read.problems);
            return;
        }
        // Nothing of the pen data while held: no live ink, whatever was in force.
        QVERIFY(!c.data.liveInk);
        QCOMPARE(c.problems.size(), read.problems.size() + 1);
        QCOMPARE(c.problems.mid(0, read.problems.size()), read.problems);
        const QString said = c.problems.last();
        QVERIFY2(said.startsWith(file() + QLatin1Char(' ') + reason), qPrintable(said));
        QVERIFY2(said.contains(QLatin1String("seal-certificate=none")), qPrintable(said));
        QCOMPARE(said, sealHoldText(c.data, file()));
        // The page hears what is amiss, never where the file is.
        const QString page = sealHoldPageText(c.data);
        QVERIFY2(page.contains(reason) && !page.contains(file()), qPrintable(page));

        // Held again by the next such state, and the hold kept: only the file's word ends it.
        QVERIFY(place("[web]\n"));
        const ServiceConfig again = follow(c.data);
        QCOMPARE(again.data.hold, SealHold::NoCertificate);
        QCOMPARE(again.data.sealCertificate, certificate());
        QVERIFY(place("[data]\nseal-certificate=none\n"));
        const ServiceConfig off = follow(again.data);
        QVERIFY(!off.data.sealed() && !off.data.held());
        QCOMPARE(sealChangeLine(again.data, off.data, file()),
                 QStringLiteral("%1 says seal-certificate=none: the seal is off, and protocol-2 "
                                "pages get the pen data in the clear (PadxSignData)")
                     .arg(file()));
    }

    // What the log says of the seal as the file changes: a held seal given back, an end said;
    // nothing while it stays as it was.
    void changeLines()
    {
        const DataSettings sealed = sealedWith(certificate());
        const DataSettings held =
            heldSeal(sealed, SealHold::Missing, QStringLiteral("is not there"));
        QCOMPARE(held.sealCertificate, certificate());
        QVERIFY(held.sealed() && held.held() && !held.liveInk);
        QCOMPARE(sealChangeLine(held, sealed, file()),
                 QStringLiteral("%1 names the seal certificate %2: the pen data is sealed for it "
                                "again")
                     .arg(file(), certificate()));
        QCOMPARE(sealChangeLine(sealed, held, file()), QString());
        QCOMPARE(sealChangeLine(sealed, sealed, file()), QString());
        QCOMPARE(sealChangeLine(DataSettings(), sealed, file()), QString());
    }

    // The running service's reader: at start as today (a missing file seals nothing); once
    // sealed, the file removed, half written, then ended by none, each named in the log; the
    // certificate read with the file, and again when it is replaced (by a FIFO, which is never
    // opened).
    void watcherHoldsTheSeal()
    {
        LogCapture log;
        QVERIFY(place("-"));
        QVERIFY(writeInPlace(certificate(), "first"));
        ConfigWatcher watcher(file());
        QVERIFY(!watcher.config().data.sealed());

        QVERIFY(place("[data]\nseal-certificate=" + QFile::encodeName(certificate()) + '\n'));
        QTRY_VERIFY_WITH_TIMEOUT(watcher.config().data.sealed(), 5000);
        QCOMPARE(watcher.config().data.certificate.bytes, QByteArray("first"));

        QVERIFY(place("-"));
        QTRY_VERIFY_WITH_TIMEOUT(watcher.config().data.held(), 5000);
        QVERIFY(log.contains(QStringLiteral("configuration: ") +
                             sealHoldText(watcher.config().data, file())));
        QCOMPARE(watcher.config().data.hold, SealHold::Missing);

        QVERIFY(place("[web]\nallowed-origins=https://shop.example\n"));
        QTRY_COMPARE_WITH_TIMEOUT(watcher.config().data.hold, SealHold::NoCertificate, 5000);
        QCOMPARE(watcher.config().origins.origins, QStringList{"https://shop.example"});

        QVERIFY(place("[data]\nseal-certificate=" + QFile::encodeName(certificate()) + '\n'));
        QTRY_VERIFY_WITH_TIMEOUT(!watcher.config().data.held(), 5000);
        QVERIFY(watcher.config().data.sealed());
        QVERIFY(log.contains(sealChangeLine(heldSeal(watcher.config().data, SealHold::Missing, {}),
                                            watcher.config().data, file())));

        // The certificate replaced by a rename: read again, once, with nothing else changed.
        const QString next = dir.filePath(QStringLiteral("next.pem"));
        QVERIFY(writeInPlace(next, "second"));
        QVERIFY(::rename(QFile::encodeName(next).constData(),
                         QFile::encodeName(certificate()).constData()) == 0);
        QTRY_COMPARE_WITH_TIMEOUT(watcher.config().data.certificate.bytes, QByteArray("second"),
                                  5000);
        QVERIFY(log.contains(QStringLiteral("the seal certificate %1 changed").arg(certificate())));
        // Swapped for a FIFO: found, never opened (the watcher runs on this thread: an open
        // would never return).
        QVERIFY(QFile::remove(certificate()));
        QVERIFY(::mkfifo(QFile::encodeName(certificate()).constData(), 0644) == 0);
        QTRY_COMPARE_WITH_TIMEOUT(watcher.config().data.certificate.state, ConfigBytes::NotAFile,
                                  5000);
        QFile::remove(certificate());

        QVERIFY(place("[data]\nseal-certificate=none\n"));
        QTRY_VERIFY_WITH_TIMEOUT(!watcher.config().data.sealed(), 5000);
        QVERIFY(log.contains(QStringLiteral("%1 says seal-certificate=none: the seal is off, and "
                                            "protocol-2 pages get the pen data in the clear "
                                            "(PadxSignData)")
                                 .arg(file())));
        // Ended: a missing file is the build's settings again, as at start.
        QVERIFY(place("-"));
        QTRY_VERIFY_WITH_TIMEOUT(!watcher.config().found, 5000);
        QVERIFY(!watcher.config().data.sealed() && !watcher.config().data.held());
    }
};

QTEST_GUILESS_MAIN(TestDataConfig)
#include "tst_dataconfig.moc"

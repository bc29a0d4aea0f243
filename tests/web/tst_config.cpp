/*
 * Checks how a configuration file is merged with defaults passed in by the caller, and how changes
 * to that file reach a running server. The table-driven tests write a small file, read it back
 * with readServiceConfig and compare the resulting policy, flags and reported problems; each _data
 * slot supplies the rows for the slot of the same name. The later tests put a ConfigWatcher on a
 * file, change it on disk and let the event loop run until the new configuration shows, the last
 * one through a real WebSocket connection. Tests share one temporary folder and mostly one path,
 * so each sets the file's state before reading.
 */
#include "tests/common/logcapture.h"
#include "tests/common/ports.h"
#include "tests/common/wsclient.h"
#include "web/chatserver.h"
#include "web/config.h"

#include <QtTest>

#include <cstdio>
#include <memory>
#include <unistd.h>

// The changed signal carries a ServiceConfig, and QSignalSpy stores signal arguments as QVariant,
// which needs the type declared as a metatype.
Q_DECLARE_METATYPE(ServiceConfig)

namespace {
// Stands in for the build's own list. Its host appears in no test file, so finding it in a result
// proves that the default was taken and not something read.
const OriginPolicy kBuilt = originPolicyFromEntries({QStringLiteral("https://built.example")});

// Opening with WriteOnly truncates, so a shorter text leaves no tail of the previous one. The
// QFile closes as it goes out of scope, so the text is on disk before the caller reads the path.
// False means the open failed or fewer bytes were taken than given.
bool writeFile(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}
} // namespace

// /etc/padx42/padx42.conf: how it is read over the build's defaults, and how the running service
// follows it. Files in a folder of the test's own; no port but a free one.
class TestConfig : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // One path for nearly all tests. What a test leaves there is still present when the next one
    // starts, so each must write or remove the file first.
    QString file() const { return dir.filePath(QStringLiteral("padx42.conf")); }

private slots:
    void read_data()
    {
        QTest::addColumn<QByteArray>("text"); // the file; "-" for no file at all
        // The policy's kind as an int, so that the enum itself needs no metatype to stand in a
        // column.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QStringList>("origins");
        // True once allowed-origins holds any entry at all, even if each one is invalid; false
        // when the key is missing, empty or only separators.
        QTest::addColumn<bool>("fromFile");
        // read() passes true as the build's choice, so false here can only have come from the
        // file.
        QTest::addColumn<bool>("policies");
        QTest::addColumn<QStringList>("problems"); // a phrase of each, in order

        const int listed = OriginPolicy::Listed;
        const QStringList built{"https://built.example"};
        QTest::addRow("no file: the build's list")
            << QByteArray("-") << listed << built << false << true << QStringList();
        QTest::addRow("a file of comments only: the build's list")
            << QByteArray("; nothing set\n[web]\n;allowed-origins=https://x.example\n") << listed
            << built << false << true << QStringList();
        QTest::addRow("the key, empty: the build's list")
            << QByteArray("[web]\nallowed-origins=\n") << listed << built << false << true
            << QStringList();
        // The value splits into blank pieces only, which count as no entries. It is therefore
        // treated as unset, unlike a list of typos, which is a setting that failed.
        QTest::addRow("the key, blanks and commas only: the build's list")
            << QByteArray("[web]\nallowed-origins= , ,\n") << listed << built << false << true
            << QStringList();
        QTest::addRow("one origin")
            << QByteArray("[web]\nallowed-origins=https://shop.example\n") << listed
            << QStringList{"https://shop.example"} << true << true << QStringList();
        QTest::addRow("two, unquoted with commas and blanks, normalised")
            << QByteArray("[web]\nallowed-origins = HTTPS://Shop.example:443/, "
                          "https://branch.example:8443\n")
            << listed << QStringList{"https://shop.example", "https://branch.example:8443"} << true
            << true << QStringList();
        QTest::addRow("two in quotes")
            << QByteArray("[web]\nallowed-origins=\"https://a.example, https://b.example\"\n")
            << listed << QStringList{"https://a.example", "https://b.example"} << true << true
            << QStringList();
        QTest::addRow("* alone: every page")
            << QByteArray("[web]\nallowed-origins=*\n") << int(OriginPolicy::Every) << QStringList()
            << true << true << QStringList();
        QTest::addRow("a typo beside an origin: reported, kept out")
            << QByteArray("[web]\nallowed-origins=https://shop.example, branch.example\n") << listed
            << QStringList{"https://shop.example"} << true << true
            << QStringList{"\"branch.example\" in allowed-origins is not an origin"};
        // The star is dropped and the kind stays Listed, so a list meant to be narrow does not
        // open to every page by one stray entry.
        QTest::addRow("* beside an origin: reported, not every page")
            << QByteArray("[web]\nallowed-origins=*, https://shop.example\n") << listed
            << QStringList{"https://shop.example"} << true << true
            << QStringList{"* (every page) must stand alone"};
        // Three problems in order: one for each bad entry, the first lacking a scheme and the
        // second having a path, then one for the outcome. The result is Listed with no origins and
        // still counts as coming from the file; falling back to the build's list would let in
        // pages the administrator did not name.
        QTest::addRow("only typos: no web page, not the build's list")
            << QByteArray("[web]\nallowed-origins=shop.example, https://a.example/sign\n") << listed
            << QStringList() << true << true
            << QStringList{"\"shop.example\" in allowed-origins", "\"https://a.example/sign\"",
                           "holds no valid origin, so no web page is served"};
        // Section and key names are matched with their case. The first phrase names the section;
        // the second starts with a colon because a key above any section has no section name to
        // show after the file's path.
        QTest::addRow("the key in another section is no setting of ours")
            << QByteArray("allowed-origins=*\n[Web]\nAllowed-Origins=*\n") << listed << built
            << false << true
            << QStringList{"[Web] Allowed-Origins is not a setting", ": allowed-origins is not"};
        // In QSettings' INI format only a semicolon starts a comment, so this line is read as a
        // key whose name begins with #.
        QTest::addRow("a # comment with = in it becomes a key: reported")
            << QByteArray("[web]\n#allowed-origins=*\n") << listed << built << false << true
            << QStringList{"[web] #allowed-origins is not a setting"};
        QTest::addRow("a line that is no key: reported, the rest read")
            << QByteArray("[web]\nan odd line\nallowed-origins=https://shop.example\n") << listed
            << QStringList{"https://shop.example"} << true << true
            << QStringList{"has a line that is neither"};
        QTest::addRow("browser-policies=false")
            << QByteArray("[web]\nbrowser-policies=false\n") << listed << built << false << false
            << QStringList();
        // Besides true and false the reader takes words such as no, in any case.
        QTest::addRow("browser-policies=No, in capitals")
            << QByteArray("[web]\nbrowser-policies=No\n") << listed << built << false << false
            << QStringList();
        QTest::addRow("browser-policies misspelt: the build's, reported")
            << QByteArray("[web]\nbrowser-policies=flase\n") << listed << built << false << true
            << QStringList{"browser-policies is \"flase\""};
    }
    void read()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, kind);
        QFETCH(QStringList, origins);
        QFETCH(bool, fromFile);
        QFETCH(bool, policies);
        QFETCH(QStringList, problems);
        // The result is ignored on purpose: on the first row there may be no file to remove.
        QFile::remove(file());
        if (text != "-")
            QVERIFY(writeFile(file(), text));
        // The third argument is the build's browser-policies choice, which holds unless the file
        // gives a valid value.
        const ServiceConfig c = readServiceConfig(file(), kBuilt, true);
        QCOMPARE(c.found, text != "-");
        QCOMPARE(int(c.origins.kind), kind);
        QCOMPARE(c.origins.origins, origins);
        QCOMPARE(c.originsFrom == ServiceConfig::File, fromFile);
        QCOMPARE(c.browserPolicies, policies);
        // Must come before the loop: QCOMPARE leaves the function on a mismatch, so the indexing
        // below never runs past the end of c.problems.
        QCOMPARE(c.problems.size(), problems.size());
        // Compared index by index, so the order of the problems is checked as well as their text.
        for (int i = 0; i < problems.size(); ++i)
            QVERIFY2(c.problems[i].contains(problems[i]), qPrintable(c.problems[i]));
    }

    // [data]: the seal's certificate and the live ink, which is off by default beside a
    // certificate. A mistake is reported; a certificate path is never dropped for a mistake, so
    // that the pen data never goes in the clear where a seal was meant.
    void dataGroup_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<bool>("liveInk");
        // Tells a choice from a default: true only when live-ink holds a valid value. A misspelt
        // one leaves it false, and liveInk then takes its default, which is false beside a
        // certificate and true without one.
        QTest::addColumn<bool>("liveInkSet");
        QTest::addColumn<QStringList>("problems"); // a phrase of each, in order

        QTest::addRow("no group: no seal, live ink")
            << QByteArray("[web]\n") << "" << true << false << QStringList();
        QTest::addRow("a certificate: live ink off")
            << QByteArray("[data]\nseal-certificate=/etc/padx42/seal.pem\n")
            << "/etc/padx42/seal.pem" << false << false << QStringList();
        // The path is trimmed and its doubled slash collapsed, so /etc/padx42//seal.pem is stored
        // as /etc/padx42/seal.pem.
        QTest::addRow("a certificate with blanks and a doubled slash")
            << QByteArray("[data]\nseal-certificate =  /etc/padx42//seal.pem \n")
            << "/etc/padx42/seal.pem" << false << false << QStringList();
        QTest::addRow("a certificate and live-ink=true")
            << QByteArray("[data]\nseal-certificate=/s.pem\nlive-ink=true\n") << "/s.pem" << true
            << true << QStringList();
        QTest::addRow("live-ink=false without a certificate")
            << QByteArray("[data]\nlive-ink=OFF\n") << "" << false << true << QStringList();
        // The problem's text gives the value in force until the mistake is corrected. Here the
        // certificate makes that false; in the next row, with no certificate, it is true.
        QTest::addRow("live-ink misspelt beside a certificate: off, reported")
            << QByteArray("[data]\nseal-certificate=/s.pem\nlive-ink=ture\n") << "/s.pem" << false
            << false
            << QStringList{"live-ink is \"ture\"; write true or false (until then: false)"};
        QTest::addRow("live-ink misspelt alone: on, reported")
            << QByteArray("[data]\nlive-ink=maybe\n") << "" << true << false
            << QStringList{"(until then: true)"};
        // The path is kept as written, so sealed() still holds and live ink stays off by default.
        // Dropping it would turn a typing mistake into unsealed data.
        QTest::addRow("a relative certificate path: kept, reported")
            << QByteArray("[data]\nseal-certificate=seal.pem\n") << "seal.pem" << false << false
            << QStringList{"seal-certificate \"seal.pem\" is not an absolute path"};
        QTest::addRow("the certificate empty: none")
            << QByteArray("[data]\nseal-certificate=\n") << "" << true << false << QStringList();
        // With the key's name misspelt there is no certificate to keep, so the defaults for an
        // unsealed service apply. The report lists the valid keys and is what points to the
        // mistake.
        QTest::addRow("a key of [data] misspelt: not a setting, nothing sealed")
            << QByteArray("[data]\nseal-certficate=/s.pem\n") << "" << true << false
            << QStringList{"[data] seal-certficate is not a setting of padx42 (it has [web] "
                           "allowed-origins and browser-policies, [data] seal-certificate and "
                           "live-ink"};
        QTest::addRow("the certificate in [web]: not a setting")
            << QByteArray("[web]\nseal-certificate=/seal.pem\n") << "" << true << false
            << QStringList{"[web] seal-certificate is not a setting"};
    }
    void dataGroup()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, certificate);
        QFETCH(bool, liveInk);
        QFETCH(bool, liveInkSet);
        QFETCH(QStringList, problems);
        QVERIFY(writeFile(file(), text));
        const ServiceConfig c = readServiceConfig(file(), kBuilt, true);
        QCOMPARE(c.data.sealCertificate, certificate);
        // sealed() follows from the path alone: a certificate path that isn't empty means sealed,
        // even a relative one.
        QCOMPARE(c.data.sealed(), !certificate.isEmpty());
        QCOMPARE(c.data.liveInk, liveInk);
        QCOMPARE(c.data.liveInkSet, liveInkSet);
        QCOMPARE(c.problems.size(), problems.size());
        for (int i = 0; i < problems.size(); ++i)
            QVERIFY2(c.problems[i].contains(problems[i]), qPrintable(c.problems[i]));
        // A change of the group is a change of the configuration, which the service follows.
        ServiceConfig other = c;
        other.data.liveInk = !other.data.liveInk;
        // The two differ in liveInk only, so this fails if the comparison leaves out the data
        // group.
        QVERIFY(other != c);
    }

    void buildDefaultsWhenNothingIsSet_data()
    {
        QTest::addColumn<QStringList>("built");
        QTest::addColumn<int>("kind");
        // An empty build list is a policy of its own, ThisMachine, and not a Listed policy with
        // nothing in it, which would refuse every page.
        QTest::addRow("no list in the build: this machine's pages")
            << QStringList() << int(OriginPolicy::ThisMachine);
        QTest::addRow("* in the build: every page") << QStringList{"*"} << int(OriginPolicy::Every);
    }
    void buildDefaultsWhenNothingIsSet()
    {
        QFETCH(QStringList, built);
        QFETCH(int, kind);
        QVERIFY(writeFile(file(), "[web]\nallowed-origins=\n"));
        // The key is present but empty, so the kind must come from the policy given here. False is
        // passed for the policies, the opposite of what read() uses, to show that the argument is
        // followed and not a fixed default.
        const ServiceConfig c = readServiceConfig(file(), originPolicyFromEntries(built), false);
        QCOMPARE(int(c.origins.kind), kind);
        QCOMPARE(c.browserPolicies, false);
        QVERIFY(c.problems.isEmpty());
    }

    // A browser-policies that is neither true nor false leaves the build's choice, and the problem
    // says which it is.
    void misspeltPoliciesLeaveTheBuilds_data()
    {
        QTest::addColumn<bool>("built");
        QTest::addColumn<QString>("problem");
        QTest::addRow("the build writes them")
            << true
            << QStringLiteral("browser-policies is \"flase\"; write true or false (until then: "
                              "true)");
        QTest::addRow("the build does not")
            << false
            << QStringLiteral("browser-policies is \"flase\"; write true or false (until then: "
                              "false)");
    }
    void misspeltPoliciesLeaveTheBuilds()
    {
        QFETCH(bool, built);
        QFETCH(QString, problem);
        QVERIFY(writeFile(file(), "[web]\nbrowser-policies=flase\n"));
        const ServiceConfig c = readServiceConfig(file(), kBuilt, built);
        QCOMPARE(c.browserPolicies, built);
        // Compares the whole list, so this also fixes the prefix, the file's path and a colon, and
        // that nothing else is reported.
        QCOMPARE(c.problems, QStringList{file() + QStringLiteral(": ") + problem});
    }

    void unreadableFileLetsNoPageIn()
    {
        // Read once, while it could be (QSettings keeps what it read); then a folder where the
        // file goes, which reads as a file nobody can read, as root too.
        QVERIFY(writeFile(file(), "[web]\nallowed-origins=*\n"));
        // Proves that the file was read with a star in it. If those contents were served again
        // below, the kind would come out as Every and the later checks would fail.
        QCOMPARE(int(readServiceConfig(file(), kBuilt, true).origins.kind),
                 int(OriginPolicy::Every));
        QFile::remove(file());
        QVERIFY(QDir().mkdir(file()));
        // The build's policy is a star here, the widest there is, so a fallback to it would show
        // at once as Every instead of an empty list.
        const ServiceConfig c = readServiceConfig(file(), originPolicyFromEntries({"*"}), true);
        // Removed before any check, since a failing check returns early and the folder left behind
        // would make later writes to this path fail.
        QDir().rmdir(file());
        QVERIFY(c.unreadable);
        if (::geteuid() != 0) { // root reads a file of mode 0000 all the same
            QVERIFY(writeFile(file(), "[web]\nallowed-origins=*\n"));
            QCOMPARE(int(readServiceConfig(file(), kBuilt, true).origins.kind),
                     int(OriginPolicy::Every));
            // Takes away every permission, so opening fails for an ordinary user although the file
            // exists.
            QVERIFY(QFile::setPermissions(file(), QFileDevice::Permissions()));
            QVERIFY(readServiceConfig(file(), kBuilt, true).unreadable);
            // Removing needs rights on the folder, not on the file, so it works at mode 0000. Left
            // in place, the file could not be opened by the next writeFile.
            QFile::remove(file());
        }
        // Back to the result of the folder read above: Listed with no origins, which matches no
        // page.
        QCOMPARE(int(c.origins.kind), int(OriginPolicy::Listed));
        QVERIFY(c.origins.origins.isEmpty());
        // Even a page from the loopback address is refused, which sets this apart from the
        // ThisMachine policy.
        QVERIFY(!isOriginAllowed(c.origins, QStringLiteral("http://127.0.0.1")));
        QCOMPARE(c.problems.size(), 1);
        QVERIFY2(c.problems[0].contains(QLatin1String("cannot be read")),
                 qPrintable(c.problems[0]));
    }

    void logNamesWhatIsAllowedAndEachProblem()
    {
        QVERIFY(writeFile(file(), "[web]\nallowed-origins=https://shop.example, shop.example\n"));
        // One line for what is allowed, then one for each problem. The entry shop.example has no
        // scheme, so it gives the second line.
        const QStringList lines = serviceConfigLog(readServiceConfig(file(), kBuilt, true));
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0],
                 QStringLiteral("allowed origins: https://shop.example (from %1)").arg(file()));
        QVERIFY2(lines[1].startsWith(QLatin1String("configuration: ")), qPrintable(lines[1]));
        // Without the file the wording changes: the origins are said to be the build's, and the
        // path is still named as the place to set them.
        QFile::remove(file());
        QCOMPARE(serviceConfigLog(readServiceConfig(file(), kBuilt, true)),
                 QStringList{QStringLiteral("allowed origins: https://built.example (the "
                                            "build's; %1 sets none)")
                                 .arg(file())});
    }

    // The running service follows the file: each way an administrator or a tool changes it.
    void watcherFollowsTheFile()
    {
        LogCapture log;
        const QString sub = dir.filePath(QStringLiteral("etc/padx42"));
        const QString path = sub + QStringLiteral("/padx42.conf");
        // Nothing exists at the path or in its folder yet, so the watcher has to start on the
        // build's list and notice the folder when it appears.
        ConfigWatcher watcher(path); // the folder is not there yet
        // Connected before the first change on disk, so the totals checked below take in each
        // change from the start.
        QSignalSpy changes(&watcher, &ConfigWatcher::changed);
        QCOMPARE(watcher.config().originsFrom, ServiceConfig::Build);
        // Asks the watcher afresh on every call; QTRY_COMPARE evaluates it again and again, and a
        // value taken once would never change.
        auto allowed = [&] { return watcher.config().origins.origins; };
        const QStringList shop{"https://shop.example"}, branch{"https://branch.example"};

        // The folder and the file are made (a package installed afterwards).
        QVERIFY(QDir().mkpath(sub));
        QVERIFY(writeFile(path, "[web]\nallowed-origins=https://shop.example\n"));
        // The QTRY macros run the event loop while they wait. The watcher's notices and timers
        // need that, so a plain comparison right after the write would see the old list.
        QTRY_COMPARE_WITH_TIMEOUT(allowed(), shop, 5000);
        QVERIFY(log.contains(
            QStringLiteral("allowed origins: https://shop.example (from %1)").arg(path)));

        // Written in place.
        QVERIFY(writeFile(path, "[web]\nallowed-origins=https://branch.example\n"));
        QTRY_COMPARE_WITH_TIMEOUT(allowed(), branch, 5000);

        // Replaced by a rename, as editors and configuration tools do, twice: the watch must
        // follow the new file each time. Same size as before, within the same second.
        for (const QByteArray &text :
             {QByteArray("[web]\nallowed-origins=https://shop.example\n"),
              QByteArray("[web]\nallowed-origins=https://other.example\n")}) {
            // In the same folder as the target, so that the rename stays within one file system
            // and swaps the file in a single step.
            const QString temp = sub + QStringLiteral("/.padx42.conf.new");
            QVERIFY(writeFile(temp, text));
            // std::rename and not QFile::rename, because the Qt function refuses to replace a file
            // that already exists.
            QVERIFY(std::rename(QFile::encodeName(temp).constData(),
                                QFile::encodeName(path).constData()) == 0);
            const QString wanted = QString::fromLatin1(text).section(QLatin1Char('='), 1).trimmed();
            QTRY_COMPARE_WITH_TIMEOUT(allowed(), QStringList{wanted}, 5000);
        }
        // Changed in place again after the renames.
        QVERIFY(writeFile(path, "[web]\nallowed-origins=https://branch.example\n"));
        QTRY_COMPARE_WITH_TIMEOUT(allowed(), branch, 5000);
        // Each change was told once; the same text written again tells nothing.
        QCOMPARE(changes.size(), 5);
        QVERIFY(writeFile(path, "[web]\nallowed-origins=https://branch.example\n"));
        // Nothing is expected to happen, so there is no state to wait for. Three settle periods
        // give a mistaken signal time to arrive before the count is checked again.
        QTest::qWait(ConfigWatcher::kSettleMs * 3);
        QCOMPARE(changes.size(), 5);

        // Removed: the build's list again.
        QVERIFY(QFile::remove(path));
        // Waits on where the list came from, since removing the file must bring the default back
        // and not keep the last list read.
        QTRY_COMPARE_WITH_TIMEOUT(watcher.config().originsFrom, ServiceConfig::Build, 5000);
        QVERIFY(log.contains(QStringLiteral("%1 changed").arg(path)));
        QCOMPARE(changes.size(), 6);
    }

    // The hook as the service has it: a page refused, then served once the file lists it.
    void serverServesWhatTheFileAllows()
    {
        LogCapture log;
        QVERIFY(writeFile(file(), "[web]\nallowed-origins=https://bank.example\n"));
        ConfigWatcher watcher(file());
        const quint16 port = freePort();
        ChatServer server(port);
        // Sets the starting policy by hand; the connection below only passes on changes made after
        // this point.
        server.setOriginPolicy(watcher.config().origins);
        // The server is the context object, so the connection ends with it and the lambda's
        // reference can't outlive it. It is declared after the watcher and is therefore destroyed
        // first.
        connect(&watcher, &ConfigWatcher::changed, &server,
                [&server](const ServiceConfig &c) { server.setOriginPolicy(c.origins); });
        // Each call is a new page with the same origin. The caller keeps the returned pointer,
        // because the socket lives only as long as the WsClient.
        auto visit = [port] {
            auto page = std::make_unique<WsClient>(QStringLiteral("https://shop.example"));
            page->socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
            return page;
        };
        auto first = visit();
        QTRY_VERIFY(first->isDisconnected);
        // The close code tells a refusal by policy from a connection that merely failed.
        QCOMPARE(first->closeCode, int(QWebSocketProtocol::CloseCodePolicyViolated));

        QVERIFY(writeFile(file(), "[web]\nallowed-origins=https://shop.example\n"));
        // The second page may open only after the new list has been taken up; one that came sooner
        // would be judged by the old list and closed.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("allowed origins: "
                                                             "https://shop.example (from %1)")
                                                  .arg(file())),
                                 5000);
        auto second = visit();
        // Exactly one login: the refused page must not have counted. Waiting for it also makes
        // sure that the page is known to the server before the event is sent.
        QTRY_COMPARE(log.count(QStringLiteral(" web  login")), 1);
        // The page must receive this one message and nothing else, which shows that an allowed
        // page is really served and not just left connected.
        server.on_reciveCmd(PadEvent::Cancelled);
        QTRY_COMPARE(second->received,
                     QStringList{QStringLiteral("{\"typeName\":\"TavoCancel\"}")});
    }
};

// Supplies main with an application object, whose event loop the watcher, the sockets and the QTRY
// waits depend on.
QTEST_MAIN(TestConfig)
#include "tst_config.moc"

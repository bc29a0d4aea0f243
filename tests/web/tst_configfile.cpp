#include "tests/common/logcapture.h"
#include "web/config.h"
#include "web/configfile.h"

#include <QtTest>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

Q_DECLARE_METATYPE(ServiceConfig)

namespace {
const OriginPolicy kBuilt = originPolicyFromEntries({QStringLiteral("https://built.example")});

QByteArray name(const QString &path)
{
    return QFile::encodeName(path);
}

bool writeFile(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// A config text of exactly size bytes that lists origin, padded with a comment.
QByteArray sized(const QByteArray &origin, int size)
{
    QByteArray text = "[web]\nallowed-origins=" + origin + "\n;";
    text += QByteArray(size - text.size() - 1, 'x') + "\n";
    return text;
}

bool setMtime(const QString &path, const struct stat &like)
{
    const timespec times[2] = {like.st_atim, like.st_mtim};
    return ::utimensat(AT_FDCWD, name(path).constData(), times, 0) == 0;
}

// Whatever a read of a FIFO waits for, it gets after a few seconds: a writer, then the end. A
// read that would hang for ever fails its test instead, and the test program goes on.
class FifoRelease
{
public:
    explicit FifoRelease(const QString &fifo, int ms = 5000)
        : thread([this, path = name(fifo), ms] {
              for (int waited = 0; waited < ms && !done; waited += 10)
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              if (done)
                  return;
              released = true;
              const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK);
              if (fd >= 0)
                  ::close(fd);
          })
    {
    }
    ~FifoRelease()
    {
        done = true;
        thread.join();
    }
    bool wasNeeded() const { return released; }

private:
    std::atomic<bool> done{false}, released{false};
    std::thread thread;
};
} // namespace

// The administrator's file read so that nothing at its path can stall the service or leave it
// on a stale list: FIFOs, devices, huge files, broken links, replacements that keep the size and
// the time. Files in a folder of the test's own.
class TestConfigFile : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString file() const { return dir.filePath(QStringLiteral("padx42.conf")); }

    void clear()
    {
        QFile::remove(file());
        QDir(file()).removeRecursively();
        QFile::remove(dir.filePath(QStringLiteral("other")));
    }

private slots:
    void initTestCase() { qRegisterMetaType<ServiceConfig>(); }
    void init() { clear(); }

    // What is at the path but is no file to read lets no page in, and is named.
    void unusable_data()
    {
        QTest::addColumn<QString>("make"); // what to put at the path
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("problem");
        QTest::addRow("a FIFO with no writer")
            << "fifo" << int(ConfigBytes::NotAFile) << "cannot be read: it is a FIFO";
        QTest::addRow("a folder") << "folder" << int(ConfigBytes::NotAFile)
                                  << "cannot be read: it is a folder";
        QTest::addRow("a link to a device that never ends (/dev/zero)")
            << "zero" << int(ConfigBytes::NotAFile) << "cannot be read: it is a device";
        QTest::addRow("a link to nothing") << "dangling" << int(ConfigBytes::BadLink)
                                           << "cannot be read: it is a symbolic link to nothing";
        QTest::addRow("a loop of links") << "loop" << int(ConfigBytes::BadLink)
                                         << "cannot be read: it is a loop of symbolic links";
        QTest::addRow("1 MiB and one byte") << "1048577" << int(ConfigBytes::TooLarge)
                                            << "cannot be read: it is larger than 1048576 bytes";
        QTest::addRow("300 MB, sparse") << "300000000" << int(ConfigBytes::TooLarge)
                                        << "cannot be read: it is larger than 1048576 bytes";
    }
    void unusable()
    {
        QFETCH(QString, make);
        QFETCH(int, state);
        QFETCH(QString, problem);
        const QByteArray path = name(file());
        const QByteArray other = name(dir.filePath(QStringLiteral("other")));
        if (make == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(path.constData(), 0644), 0);
        else if (make == QLatin1String("folder"))
            QVERIFY(QDir().mkdir(file()));
        else if (make == QLatin1String("zero"))
            QCOMPARE(::symlink("/dev/zero", path.constData()), 0);
        else if (make == QLatin1String("dangling"))
            QCOMPARE(::symlink(other.constData(), path.constData()), 0);
        else if (make == QLatin1String("loop")) {
            QCOMPARE(::symlink(other.constData(), path.constData()), 0);
            QCOMPARE(::symlink(path.constData(), other.constData()), 0);
        } else {
            QVERIFY(writeFile(file(), "[web]\nallowed-origins=*\n"));
            QCOMPARE(::truncate(path.constData(), make.toLongLong()), 0);
        }

        FifoRelease release(file());
        const ServiceConfig c = readServiceConfig(file(), originPolicyFromEntries({"*"}), true);
        QVERIFY2(!release.wasNeeded(), "the read waited on the FIFO");
        QCOMPARE(int(readConfigBytes(file()).state), state);
        QVERIFY(readConfigBytes(file()).bytes.isEmpty());
        QVERIFY(c.found);
        QVERIFY(c.unreadable);
        QCOMPARE(int(c.origins.kind), int(OriginPolicy::Listed));
        QVERIFY(c.origins.origins.isEmpty());
        QVERIFY(!isOriginAllowed(c.origins, QStringLiteral("http://127.0.0.1")));
        QCOMPARE(c.problems.size(), 1);
        QVERIFY2(c.problems[0].contains(problem), qPrintable(c.problems[0]));
        QVERIFY(!c.mend.isEmpty());
    }

    // What is read: a file of up to 1 MiB, through a link too; no file at all is no file.
    void readable_data()
    {
        QTest::addColumn<QString>("make");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QStringList>("origins");
        QTest::addRow("no file") << "none" << false << QStringList{"https://built.example"};
        QTest::addRow("no folder above it")
            << "nofolder" << false << QStringList{"https://built.example"};
        QTest::addRow("exactly 1 MiB") << "1048576" << true << QStringList{"https://big.example"};
        QTest::addRow("a link to a regular file")
            << "link" << true << QStringList{"https://big.example"};
    }
    void readable()
    {
        QFETCH(QString, make);
        QFETCH(bool, found);
        QFETCH(QStringList, origins);
        QString path = file();
        if (make == QLatin1String("nofolder"))
            path = dir.filePath(QStringLiteral("missing/padx42.conf"));
        else if (make == QLatin1String("1048576"))
            QVERIFY(writeFile(path, sized("https://big.example", 1048576)));
        else if (make == QLatin1String("link")) {
            const QString other = dir.filePath(QStringLiteral("other"));
            QVERIFY(writeFile(other, "[web]\nallowed-origins=https://big.example\n"));
            QCOMPARE(::symlink(name(other).constData(), name(path).constData()), 0);
        }
        if (make == QLatin1String("1048576"))
            QCOMPARE(QFileInfo(path).size(), 1048576);
        const ServiceConfig c = readServiceConfig(path, kBuilt, true);
        QCOMPARE(c.found, found);
        QVERIFY(!c.unreadable);
        QCOMPARE(c.origins.origins, origins);
        QVERIFY2(c.problems.isEmpty(), qPrintable(c.problems.join(QLatin1Char('\n'))));
    }

    // The bytes are read as QSettings reads the file itself, to the last escape and quote.
    void parsedAsQSettingsReadsTheFile_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addRow("plain") << QByteArray("[web]\nallowed-origins=https://a.example\n");
        QTest::addRow("commas unquoted: a list")
            << QByteArray("[web]\nallowed-origins=https://a.example, https://b.example\n");
        QTest::addRow("quoted, with an escaped quote")
            << QByteArray("[web]\nallowed-origins=\"https://a.example\\\", x\"\n");
        QTest::addRow("CRLF and blanks around =")
            << QByteArray("[web]\r\nallowed-origins  =  https://a.example \r\n");
        QTest::addRow("a line continued with \\")
            << QByteArray("[web]\nallowed-origins=https://a.example, \\\n https://b.example\n");
        QTest::addRow("percent escapes in keys and sections")
            << QByteArray("[w%65b]\nallowed%2Dorigins=*\n[General]\nx=1\n");
        QTest::addRow("a # comment is a key") << QByteArray("[web]\n#allowed-origins=*\n");
        QTest::addRow("a line that is no key") << QByteArray("[web]\nan odd line\nk=v\n");
        QTest::addRow("the same key twice") << QByteArray("[web]\nk=1\nk=2\n[web]\nk=3\n");
        QTest::addRow("non-ASCII bytes") << QByteArray("[web]\nk=caf\xc3\xa9 \xff\n");
        QTest::addRow("@Variant and @ByteArray")
            << QByteArray("[web]\na=@ByteArray(xyz)\nb=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)\n");
        QTest::addRow("empty") << QByteArray();
        QTest::addRow("a NUL byte") << QByteArray("[web]\nk=a\0b\nl=c\n", 16);
    }
    void parsedAsQSettingsReadsTheFile()
    {
        QFETCH(QByteArray, text);
        const QString direct =
            dir.filePath(QStringLiteral("direct-%1.conf").arg(QTest::currentDataTag()));
        QVERIFY(writeFile(direct, text));
        QSettings settings(direct, QSettings::IniFormat);
        const QStringList keys = settings.allKeys();
        const IniContents ini = parseIni(text);
        QVERIFY(ini.ok);
        QCOMPARE(ini.keys, keys);
        for (const QString &key : keys)
            QCOMPARE(ini.values.value(key), settings.value(key));
        QCOMPARE(int(ini.status), int(settings.status()));
    }

    // The running service: a FIFO at start and renamed in later costs the main thread nothing
    // and lets no page in; a file back lets the pages in again.
    void watcherIsNotStalledByAFifo()
    {
        LogCapture log;
        const QByteArray path = name(file());
        QCOMPARE(::mkfifo(path.constData(), 0644), 0);
        std::unique_ptr<ConfigWatcher> watcher;
        {
            FifoRelease release(file());
            watcher = std::make_unique<ConfigWatcher>(file());
            QVERIFY2(!release.wasNeeded(), "the start waited on the FIFO");
        }
        QVERIFY(watcher->config().unreadable);
        QVERIFY(watcher->config().origins.origins.isEmpty());

        QVERIFY(QFile::remove(file()));
        QVERIFY(writeFile(file(), "[web]\nallowed-origins=https://shop.example\n"));
        QTRY_COMPARE_WITH_TIMEOUT(watcher->config().origins.origins,
                                  QStringList{"https://shop.example"}, 5000);

        // A FIFO renamed over the file while the service runs.
        const QByteArray fifo = name(dir.filePath(QStringLiteral("other")));
        QCOMPARE(::mkfifo(fifo.constData(), 0644), 0);
        FifoRelease release(file(), 8000);
        QCOMPARE(::rename(fifo.constData(), path.constData()), 0);
        QTRY_VERIFY_WITH_TIMEOUT(watcher->config().unreadable, 5000);
        QVERIFY2(!release.wasNeeded(), "the watcher waited on the FIFO");
        QVERIFY(watcher->config().origins.origins.isEmpty());
        QVERIFY(log.lines().join(QLatin1Char('\n')).contains(QLatin1String("it is a FIFO")));
    }

    // A file replaced by one of the same size with the same time, in place (cp -p, a package's
    // conffile) or by a rename (rsync -a, touch -r then mv): the new list holds.
    void sameSizeSameTimeIsAChange_data()
    {
        QTest::addColumn<bool>("byRename");
        QTest::addRow("in place, the time put back") << false;
        QTest::addRow("renamed over, with the old time") << true;
    }
    void sameSizeSameTimeIsAChange()
    {
        QFETCH(bool, byRename);
        LogCapture log;
        QVERIFY(writeFile(file(), "[web]\nallowed-origins=https://aaaa.example\n"));
        ConfigWatcher watcher(file());
        QCOMPARE(watcher.config().origins.origins, QStringList{"https://aaaa.example"});
        struct stat before;
        QCOMPARE(::stat(name(file()).constData(), &before), 0);
        const QByteArray next("[web]\nallowed-origins=https://bbbb.example\n");
        if (byRename) {
            const QString temp = dir.filePath(QStringLiteral("other"));
            QVERIFY(writeFile(temp, next));
            QVERIFY(setMtime(temp, before));
            QCOMPARE(::rename(name(temp).constData(), name(file()).constData()), 0);
        } else {
            QVERIFY(writeFile(file(), next));
            QVERIFY(setMtime(file(), before));
        }
        struct stat after;
        QCOMPARE(::stat(name(file()).constData(), &after), 0);
        QCOMPARE(after.st_size, before.st_size);
        QCOMPARE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        QTRY_COMPARE_WITH_TIMEOUT(watcher.config().origins.origins,
                                  QStringList{"https://bbbb.example"}, 5000);
        QVERIFY(log.contains(QStringLiteral("%1 changed").arg(file())));
    }

    // A change no watch tells of is still found, every 2 s: here the watches are deaf.
    void changeFoundWithoutAWatch()
    {
        QVERIFY(writeFile(file(), "[web]\nallowed-origins=https://aaaa.example\n"));
        ConfigWatcher watcher(file());
        auto *watches = watcher.findChild<QFileSystemWatcher *>();
        QVERIFY(watches);
        watches->blockSignals(true);
        QVERIFY(writeFile(file(), "[web]\nallowed-origins=https://cccc.example\n"));
        QTRY_COMPARE_WITH_TIMEOUT(watcher.config().origins.origins,
                                  QStringList{"https://cccc.example"}, 2000 * 3);
    }

    // What is at the path is part of what the file is: no file and an empty one are not the
    // same, nor are two unusable things that say different things.
    void digestTellsStatesApart_data()
    {
        QTest::addColumn<int>("first");
        QTest::addColumn<QString>("firstWhy");
        QTest::addColumn<int>("second");
        QTest::addColumn<QString>("secondWhy");
        QTest::addRow("no file, an empty file")
            << int(ConfigBytes::Missing) << QString() << int(ConfigBytes::Read) << QString();
        QTest::addRow("an empty file, a FIFO that says nothing")
            << int(ConfigBytes::Read) << QString() << int(ConfigBytes::NotAFile) << QString();
        QTest::addRow("too large, unreadable, in the same words")
            << int(ConfigBytes::TooLarge) << QStringLiteral("x") << int(ConfigBytes::Unreadable)
            << QStringLiteral("x");
        QTest::addRow("unreadable, for two reasons")
            << int(ConfigBytes::Unreadable) << QStringLiteral("Permission denied")
            << int(ConfigBytes::Unreadable) << QStringLiteral("Input/output error");
    }
    void digestTellsStatesApart()
    {
        QFETCH(int, first);
        QFETCH(QString, firstWhy);
        QFETCH(int, second);
        QFETCH(QString, secondWhy);
        ConfigBytes a, b;
        a.state = ConfigBytes::State(first);
        a.why = firstWhy;
        b.state = ConfigBytes::State(second);
        b.why = secondWhy;
        QVERIFY(configDigest(a) != configDigest(b));
        QCOMPARE(configDigest(a), configDigest(ConfigBytes(a)));
    }

    // No file, an empty file made where there was none, and removed again: each is a change
    // the running service follows within one look of the 2 s one.
    void anEmptyFileComesAndGoes()
    {
        ConfigWatcher watcher(file());
        QVERIFY(!watcher.config().found);
        QSignalSpy changes(&watcher, &ConfigWatcher::changed);
        QVERIFY(writeFile(file(), QByteArray()));
        QTRY_VERIFY_WITH_TIMEOUT(watcher.config().found, 2000 + 1000);
        QCOMPARE(changes.size(), 1);
        QVERIFY(QFile::remove(file()));
        QTRY_VERIFY_WITH_TIMEOUT(!watcher.config().found, 2000 + 1000);
        QCOMPARE(changes.size(), 2);
    }

    // Nothing is said while the bytes stay the same, however often they are looked at.
    void sameBytesTellNothing()
    {
        LogCapture log;
        QVERIFY(writeFile(file(), "[web]\nallowed-origins=https://aaaa.example\n"));
        ConfigWatcher watcher(file());
        QSignalSpy changes(&watcher, &ConfigWatcher::changed);
        QVERIFY(writeFile(file(), "[web]\nallowed-origins=https://aaaa.example\n"));
        QVERIFY(writeFile(file(), sized("https://dddd.example", 200)));
        QTRY_COMPARE_WITH_TIMEOUT(watcher.config().origins.origins,
                                  QStringList{"https://dddd.example"}, 5000);
        // Two looks of the 2 s one go by.
        QTest::qWait(2000 * 2 + 500);
        QCOMPARE(log.count(QStringLiteral("%1 changed").arg(file())), 1);
        QCOMPARE(changes.size(), 1);
    }
};

QTEST_MAIN(TestConfigFile)
#include "tst_configfile.moc"

#include "app/asynclog.h"

#include <QtTest>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
// A pipe whose reader reads nothing until start(), or until a few seconds have passed: a log
// that makes the writer wait on it then fails its test instead of hanging it.
class StalledReader
{
public:
    StalledReader()
    {
        if (::pipe2(fds, O_CLOEXEC) != 0)
            fds[0] = fds[1] = -1;
        reader = std::thread([this] {
            for (int waited = 0; waited < 8000 && !go; waited += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            forced = !go;
            char chunk[65536];
            for (;;) {
                pollfd p{fds[0], POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) {
                    if (done)
                        return;
                    continue;
                }
                const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
                if (n <= 0)
                    return;
                std::lock_guard<std::mutex> lock(mutex);
                got.append(chunk, int(n));
            }
        });
    }
    ~StalledReader()
    {
        go = true;
        done = true;
        ::close(fds[1]);
        reader.join();
        ::close(fds[0]);
    }
    int writeEnd() const { return fds[1]; }
    void start() { go = true; }
    bool wasForced() const { return forced; }
    QByteArray received()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return got;
    }

private:
    int fds[2];
    std::atomic<bool> go{false}, done{false}, forced{false};
    std::mutex mutex;
    QByteArray got;
    std::thread reader;
};
} // namespace

// No thread that logs waits for the log's reader: a stalled pipe costs the logging thread
// nothing, at most 1 MiB is held, and what is left out is counted in the log itself.
class TestAsyncLog : public QObject
{
    Q_OBJECT

private slots:
    void queueBound_data()
    {
        QTest::addColumn<int>("lineBytes");
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("kept");
        QTest::addRow("1 MiB in 1 KiB lines: all kept") << 1024 << 1024 << 1024;
        QTest::addRow("one line more: left out") << 1024 << 1025 << 1024;
        QTest::addRow("a 7,000-byte line 20,000 times: 149 kept") << 7000 << 20000 << 149;
    }
    void queueBound()
    {
        QFETCH(int, lineBytes);
        QFETCH(int, lines);
        QFETCH(int, kept);
        LogQueue queue;
        const QByteArray line = QByteArray(lineBytes - 1, 'x') + '\n';
        int pushed = 0;
        for (int i = 0; i < lines; ++i)
            pushed += queue.push(line);
        QCOMPARE(pushed, kept);
        QVERIFY(queue.queuedBytes() <= 1048576);
        QCOMPARE(queue.leftOut(), quint64(lines - kept));
        const QByteArray taken = queue.take(0);
        QCOMPARE(taken.count('\n'), kept + (lines > kept ? 1 : 0));
        if (lines > kept)
            QVERIFY(taken.endsWith(LogQueue::leftOutLine(quint64(lines - kept))));
        QVERIFY(queue.take(0).isEmpty()); // the batch is written
        QCOMPARE(queue.queuedBytes(), qint64(0));
        QVERIFY(queue.push(line)); // room again
    }

    void leftOutIsCountedWhereItHappened()
    {
        LogQueue queue;
        const QByteArray filler = QByteArray(1048576 - 4 - 3, 'f') + '\n';
        QVERIFY(queue.push("one\n"));
        QVERIFY(queue.push(filler)); // 3 bytes of room left
        QVERIFY(!queue.push("two\n"));
        QVERIFY(!queue.push("six\n")); // one count for both
        QVERIFY(queue.push("1\n"));    // fits: after them
        QCOMPARE(queue.take(0), QByteArray("one\n") + filler + LogQueue::leftOutLine(2) + "1\n");
        // What was handed out holds its room until the next take: it is being written.
        QVERIFY(!queue.push("three\n"));
        QCOMPARE(queue.take(0), LogQueue::leftOutLine(1));
        QVERIFY(queue.push("three\n"));
        QCOMPARE(queue.take(0), QByteArray("three\n"));
    }

    // The report's flood: 140 MB of lines while nothing reads the pipe. The main thread goes on
    // at once; once the reader reads, the lines kept and the count of the others come, in order.
    void stalledReaderDoesNotStallTheLogger()
    {
        StalledReader reader;
        QElapsedTimer timer;
        qint64 elapsed;
        {
            AsyncLog log(reader.writeEnd());
            const QString line =
                QStringLiteral("\"ws://127.0.0.1:12349/?%1\"").arg(QString(6970, 'x'));
            timer.start();
            qDebug().noquote() << "first";
            for (int i = 0; i < 20000; ++i)
                qDebug().noquote() << line;
            elapsed = timer.elapsed();
            QVERIFY(log.queue().queuedBytes() <= 1048576);
            QVERIFY(log.queue().leftOut() > 19000);
            reader.start();
            qDebug().noquote() << "last";
        } // waits for the queue to be written
        QVERIFY2(!reader.wasForced(), "the logging thread waited for the pipe's reader");
        QVERIFY2(elapsed < 6000, qPrintable(QString::number(elapsed)));
        QTRY_VERIFY_WITH_TIMEOUT(reader.received().endsWith("last\n"), 5000);
        const QByteArray got = reader.received();
        QVERIFY(got.startsWith("first\n\"ws://127.0.0.1:12349/?"));
        QVERIFY(got.contains(" log lines left out: the log was not read as fast as they came\n"));
        // At most 1 MiB held by the service, besides what the pipe itself took before it was
        // full (64 KiB on Linux), and the counts of what was left out.
        QVERIFY2(got.size() <= 1048576 + 65536 + 200, qPrintable(QString::number(got.size())));
    }

    // Lines look as Qt's own handler makes them, QT_MESSAGE_PATTERN included.
    void formattedAsQtDoes()
    {
        StalledReader reader;
        reader.start();
        qSetMessagePattern(QStringLiteral("%{type}: %{message}"));
        {
            AsyncLog log(reader.writeEnd());
            qDebug() << "a" << 1;
            qWarning("w %d", 2);
        }
        qSetMessagePattern(QString());
        QTRY_COMPARE_WITH_TIMEOUT(reader.received(), QByteArray("debug: a 1\nwarning: w 2\n"),
                                  5000);
    }

    // A process that logs and ends at once, as the service does on its way out: the log's end
    // writes what is queued before the process goes, and the writer thread goes with it. A
    // child of the test's own, so that nothing outlives the writer to finish its work.
    void theEndWritesWhatIsQueued()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("log")));
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        QVERIFY(fd >= 0);
        constexpr int kLines = 2000;
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            qSetMessagePattern(QStringLiteral("%{message}"));
            {
                AsyncLog log(fd);
                for (int i = 0; i < kLines; ++i)
                    qInfo("line %d of the last ones", i);
                qInfo("the last line");
            }
            ::_exit(0);
        }
        ::close(fd);
        int status = 0;
        pid_t done = 0;
        QElapsedTimer waited;
        waited.start();
        while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && waited.elapsed() < 10000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (done == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        QCOMPARE(done, child);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        QFile file(QFile::decodeName(path));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray written = file.readAll();
        QVERIFY2(written.endsWith("the last line\n"), written.right(200).constData());
        QCOMPARE(written.count('\n'), kLines + 1);
    }
};

QTEST_MAIN(TestAsyncLog)
#include "tst_asynclog.moc"

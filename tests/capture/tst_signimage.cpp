#include "capture/captureloop.h"
#include "capture/penmapping.h"
#include "capture/signaturecanvas.h"
#include "tests/common/strokes.h"
#include "web/protocol.h"

#include <QtTest>

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

Q_DECLARE_METATYPE(QList<strokes::Sample>)

namespace {

QString signPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/sign.png");
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void draw(SignatureCanvas &canvas, const QList<strokes::Sample> &samples)
{
    unsigned char report[10] = {};
    for (const strokes::Sample &s : samples) {
        encodePenSample(report, PenSample{s.x, s.y, s.pressure});
        canvas.handlePenData(report);
    }
}

// The lowest pressure that the pad maps to this pen width.
uint16_t pressureOfWidth(int width)
{
    return width == 0 ? 1 : uint16_t((width * 1024 + 5) / 6);
}

// Zigzags over the whole drawable area at one width, from its first column and row to its last
// (raw x 13 to 10205, raw y 16 to 6339), so that ink reaches every edge of it.
QList<strokes::Sample> scribble(int width)
{
    const uint16_t pressure = pressureOfWidth(width);
    QList<strokes::Sample> samples{{13, 16, 0}};
    for (int row = 0; row <= 40; ++row) {
        const uint16_t y = uint16_t(16 + row * (6339 - 16) / 40);
        samples.append({uint16_t(row % 2 ? 13 : 10205), y, pressure});
        samples.append({uint16_t(row % 2 ? 10205 : 13), y, pressure});
    }
    for (int column = 0; column <= 40; ++column) {
        const uint16_t x = uint16_t(13 + column * (10205 - 13) / 40);
        samples.append({x, uint16_t(column % 2 ? 16 : 6339), pressure});
    }
    return samples;
}

} // namespace

// The signature image as the reader saves it and the image reply sends it: one PNG encoding
// of the canvas, written to sign.png and handed to the reply.
class TestSignImage : public QObject
{
    Q_OBJECT

    QString savedTo; // the reader's path, filled at its first save

private slots:
    void init()
    {
        savedTo.clear();
        QFile::remove(signPath());
    }

    // What a page gets is sign.png's own bytes, and what the toolkit decodes from them is the
    // canvas, also through a fresh encoding of the file by the toolkit (the bytes are not the
    // toolkit's own encoding: only the pixels are compared with it).
    void sentBytesAreTheFileAndTheCanvas_data()
    {
        QTest::addColumn<QList<strokes::Sample>>("samples");
        QTest::addRow("blank") << QList<strokes::Sample>{};
        // (A line from a point to itself draws nothing at width 6: the painter's own way.)
        QTest::addRow("one dot at width 6, a line one pixel long")
            << QList<strokes::Sample>{{5000, 3000, 0}, {5013, 3000, 1024}};
        QTest::addRow("one dot at the thinnest width")
            << QList<strokes::Sample>{{5000, 3000, 0}, {5000, 3000, 100}};
        const QList<strokes::Sample> signature = strokes::load(QStringLiteral(PADX42_STROKES));
        QVERIFY2(signature.size() > 1000, PADX42_STROKES);
        QTest::addRow("the recorded signature") << signature;
        for (int width = 0; width <= 6; ++width)
            QTest::addRow("scribbled edge to edge at width %d", width) << scribble(width);
    }
    void sentBytesAreTheFileAndTheCanvas()
    {
        QFETCH(QList<strokes::Sample>, samples);
        SignatureCanvas canvas;
        draw(canvas, samples);
        const QByteArray sent = saveCanvas(canvas, savedTo);
        QCOMPARE(savedTo, signPath());
        QVERIFY(!sent.isEmpty());
        QCOMPARE(sent, contentOf(signPath()));

        // And it is the canvas: same size, same pixels.
        const QImage decoded = QImage::fromData(sent, "PNG").convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(decoded, canvas.image().convertToFormat(QImage::Format_ARGB32));
        const QImage reencoded =
            QImage::fromData(QByteArray::fromBase64(encodeImageFile(signPath())), "PNG");
        QCOMPARE(reencoded.convertToFormat(QImage::Format_ARGB32), decoded);
        if (samples.isEmpty())
            QCOMPARE(decoded, strokes::render({}));
        else
            QVERIFY(decoded != strokes::render({}));

        // The painter comes back, as after the reader's own saves.
        canvas.begin();
        canvas.clear();
        const QByteArray blank = saveCanvas(canvas, savedTo);
        QCOMPARE(QImage::fromData(blank, "PNG").convertToFormat(QImage::Format_ARGB32),
                 strokes::render({}));
    }

    // A save that cannot write the file keeps no image, so the reply is empty and never the
    // image of an earlier save.
    void aFailedSaveKeepsNoImage()
    {
        SignatureCanvas canvas;
        draw(canvas, scribble(3));
        QVERIFY(!saveCanvas(canvas, savedTo).isEmpty());
        canvas.begin();

        QTemporaryDir dir;
        savedTo = dir.filePath(QStringLiteral("gone/sign.png"));
        QCOMPARE(saveCanvas(canvas, savedTo), QByteArray());
        QVERIFY(!QFile::exists(savedTo));
    }

    // A page or a person opening sign.png while a signature is saved over it reads the old
    // image or the new one, never a part of either.
    void aFileReadDuringASaveIsWhole()
    {
        SignatureCanvas first;
        draw(first, scribble(6));
        const QByteArray a = first.encodePng();
        const QByteArray b = SignatureCanvas().encodePng();
        QVERIFY(!a.isEmpty() && !b.isEmpty() && a != b);
        QVERIFY(writeImageFile(signPath(), a));

        std::atomic<bool> done{false};
        std::atomic<int> reads{0}, torn{0};
        std::thread reader([&] {
            while (!done.load()) {
                const QByteArray seen = contentOf(signPath());
                if (seen != a && seen != b)
                    ++torn;
                ++reads;
            }
        });
        bool written = true;
        for (int i = 0; i < 300 && written; ++i)
            written = writeImageFile(signPath(), i % 2 ? a : b);
        // Let the reader read a few more times, the last image among them.
        const int readsSoFar = reads.load();
        const bool readOn = QTest::qWaitFor([&] { return reads.load() > readsSoFar + 2; }, 5000);
        done.store(true);
        reader.join();
        QVERIFY(written);
        QVERIFY(readOn);
        QCOMPARE(torn.load(), 0);
        QCOMPARE(contentOf(signPath()), a);
    }

    // A signature is its signer's alone: the file is 0600 however it was made, whatever the
    // umask and whatever mode the file before it had. Nothing else is left in the directory.
    void theFileIsTheUsersAloneAndNothingIsLeftBeside_data()
    {
        QTest::addColumn<int>("umaskBits");
        QTest::addColumn<int>("oldMode"); // -1: no file before
        QTest::addRow("a new file, the usual umask 022") << 022 << -1;
        QTest::addRow("a new file, no umask at all") << 0 << -1;
        QTest::addRow("a new file, a umask that takes the owner's write") << 0277 << -1;
        QTest::addRow("over a file that everyone may read") << 022 << 0644;
        QTest::addRow("over a file that everyone may write") << 0 << 0666;
        QTest::addRow("over a file its group may read") << 077 << 0640;
        QTest::addRow("over a file only its owner may read") << 022 << 0400;
    }
    void theFileIsTheUsersAloneAndNothingIsLeftBeside()
    {
        QFETCH(int, umaskBits);
        QFETCH(int, oldMode);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("sign.png"));
        const QByteArray fileName = QFile::encodeName(path);
        if (oldMode >= 0) {
            QVERIFY(writeImageFile(path, QByteArray("first")));
            QCOMPARE(::chmod(fileName.constData(), mode_t(oldMode)), 0);
        }
        const mode_t previous = umask(mode_t(umaskBits));
        const bool written = writeImageFile(path, QByteArray("second"));
        umask(previous);
        if (oldMode == 0400 && geteuid() != 0) {
            // A file its owner may not write is not replaced, as before.
            QVERIFY(!written);
            return;
        }
        QVERIFY(written);
        struct stat st = {};
        QCOMPARE(::stat(fileName.constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 07777), 0600);
        QCOMPARE(contentOf(path), QByteArray("second"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("sign.png")});
    }

    // A write that fails part-way (here at a file size limit, as on a full disk) leaves the old
    // sign.png as it was, and nothing beside it. In a child process: the limit is the process's.
    void aFailedWriteLeavesOnlyTheOldFile()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("sign.png"));
        QVERIFY(writeImageFile(path, QByteArray("old")));
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // Past the limit, write() fails with EFBIG instead of the process being killed.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{1024, 1024};
            _exit(setrlimit(RLIMIT_FSIZE, &limit) != 0               ? 2
                  : writeImageFile(path, QByteArray(64 * 1024, 'x')) ? 0
                                                                     : 1);
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QVERIFY2(WEXITSTATUS(status) != 2, "could not set the file size limit");
        QCOMPARE(WEXITSTATUS(status), 1);
        QCOMPARE(contentOf(path), QByteArray("old"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("sign.png")});
    }

    // Where the directory takes no new file but sign.png may be written, it is written in place,
    // closed to everyone else first when it was open to them; another user's file, which would
    // keep the signature where its owner reads it, is not written at all, and a sign.png that is
    // a symbolic link is not written through, whatever it points to. Run as a user without the
    // right to create files there: a child process that gives up root when the test runs as root
    // (which alone can give the file to another user).
    void inADirectoryWithoutRoomForANewFile_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addRow("this user's file, open to everyone: written in place, and made 0600")
            << QStringLiteral("own");
        QTest::addRow("another user's file that this user may write: left as it was")
            << QStringLiteral("others");
        QTest::addRow("a symlink is refused and its target left alone")
            << QStringLiteral("symlink");
    }
    void inADirectoryWithoutRoomForANewFile()
    {
        QFETCH(QString, file);
        const bool symlink = file == QLatin1String("symlink");
        const bool others = file == QLatin1String("others");
        const bool root = geteuid() == 0;
        if (others && !root)
            QSKIP("needs root, to give the file to another user");
        const uid_t writer = root ? 65534 : geteuid();
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("sign.png"));
        // The file the symlink points to, which that user may write.
        const QString target = dir.filePath(QStringLiteral("other.png"));
        QVERIFY(writeImageFile(symlink ? target : path, QByteArray("old")));
        if (symlink)
            QVERIFY(QFile::link(target, path));
        const QByteArray image = SignatureCanvas().encodePng();
        const QByteArray dirName = QFile::encodeName(dir.path());
        const QByteArray fileName = QFile::encodeName(symlink ? target : path);
        if (root && !others)
            QCOMPARE(::chown(fileName.constData(), writer, gid_t(-1)), 0);
        QCOMPARE(::chmod(fileName.constData(), 0666), 0);

        bool written = false;
        if (root) {
            QCOMPARE(::chmod(dirName.constData(), 0755), 0);
            const pid_t child = fork();
            QVERIFY(child >= 0);
            if (child == 0) {
                const bool dropped = setgid(writer) == 0 && setuid(writer) == 0;
                _exit(!dropped ? 2 : writeImageFile(path, image) ? 0 : 1);
            }
            int status = 0;
            QCOMPARE(waitpid(child, &status, 0), child);
            QVERIFY(WIFEXITED(status));
            QVERIFY2(WEXITSTATUS(status) != 2, "could not give up root");
            written = WEXITSTATUS(status) == 0;
        } else {
            QCOMPARE(::chmod(dirName.constData(), 0555), 0);
            written = writeImageFile(path, image);
            ::chmod(dirName.constData(), 0755);
        }
        QCOMPARE(written, file == QLatin1String("own"));
        struct stat st = {};
        QCOMPARE(::stat(fileName.constData(), &st), 0);
        if (symlink) {
            QCOMPARE(contentOf(target), QByteArray("old"));
            QCOMPARE(QFileInfo(path).symLinkTarget(), target);
        } else if (others) {
            QCOMPARE(contentOf(path), QByteArray("old"));
            QCOMPARE(int(st.st_mode & 07777), 0666);
        } else {
            QCOMPARE(contentOf(path), image);
            QCOMPARE(int(st.st_mode & 07777), 0600);
            QCOMPARE(st.st_uid, writer);
        }
        QStringList files{QStringLiteral("sign.png")};
        if (symlink)
            files.prepend(QStringLiteral("other.png"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System), files);
    }
};

QTEST_GUILESS_MAIN(TestSignImage)
#include "tst_signimage.moc"

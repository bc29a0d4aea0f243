#include "capture/captureloop.h"

#include "capture/capturesession.h"
#include "pad/padconnection.h"

#include <QCoreApplication>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

QString g_strSignPath;

namespace {
std::mutex savedImageMutex;
QByteArray savedImage;
} // namespace

QByteArray lastSavedImage()
{
    std::lock_guard<std::mutex> lock(savedImageMutex);
    return savedImage;
}

void setLastSavedImage(const QByteArray &png)
{
    std::lock_guard<std::mutex> lock(savedImageMutex);
    savedImage = png;
}

namespace {

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        left -= written;
    }
    return true;
}

} // namespace

bool writeImageFile(const QString &path, const QByteArray &bytes)
{
    const QByteArray target = QFile::encodeName(path);
    struct stat existing = {};
    const bool exists = ::stat(target.constData(), &existing) == 0;
    // A file there that may not be written is not replaced either.
    if (exists && (!S_ISREG(existing.st_mode) ||
                   ::faccessat(AT_FDCWD, target.constData(), W_OK, AT_EACCESS) != 0))
        return false;

    // The new file under a name of its own beside the old one, created as a plain open would
    // create it (0666 less the umask), then given the old file's mode.
    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temporary =
            target + ".new-" + QByteArray::number(QRandomGenerator::global()->generate(), 36);
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        if (errno != EACCES || !exists)
            return false;
        // The directory takes no new file, but the file itself may be written: in place.
        fd = ::open(target.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return false;
        const bool written = writeAll(fd, bytes);
        return ::close(fd) == 0 && written;
    }
    bool written = (!exists || ::fchmod(fd, existing.st_mode & 07777) == 0) && writeAll(fd, bytes);
    written = ::close(fd) == 0 && written;
    // No fsync: the page gets the image from memory, and waiting for the disk here would hold
    // up every reply by as long as the disk takes (tens of milliseconds on a busy machine).
    if (written && ::rename(temporary.constData(), target.constData()) == 0)
        return true;
    ::unlink(temporary.constData());
    return false;
}

bool saveCanvas(SignatureCanvas &canvas)
{
    if (g_strSignPath.isEmpty())
        g_strSignPath = QCoreApplication::applicationDirPath() + QStringLiteral("/sign.png");
    const QByteArray png = canvas.encodePng();
    const bool saved = !png.isEmpty() && writeImageFile(g_strSignPath, png);
    // An empty image, never an older one, when the file could not be written: the page would
    // otherwise get a signature that is not the one the file holds.
    setLastSavedImage(saved ? png : QByteArray());
    return saved;
}

void runCaptureLoop(const std::function<void(int)> &raise)
{
    CaptureSession session({raise, saveCanvas, [] { TavoSetCmdToDevice(1); }, &inkFeed()});
    int waitMs = kReadWaitMinMs;
    while (Register.load() != 1) {
        bool active = session.serveRequests();
        // hidapi hands a queued report over at once, and wakes the wait when one arrives.
        const int length = hid_read_timeout(handle, session.buffer(), kReadLength, waitMs);
        // A request set while the read waited goes before the report that ended the wait, as it
        // would with no wait at all.
        active = session.serveRequests() || active;
        session.handleRead(length);
        if (length < 0) {
            // The pad is gone and hidapi answers at once: wait here instead, so that an
            // unplugged pad does not keep a core busy until the page closes the connection.
            bPadGone.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        }
        waitMs = nextReadWait(waitMs, active || length > 0);
    }
}

#include "capture/captureloop.h"

#include <QCoreApplication>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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

    // A signature is its signer's alone: the file is 0600 whatever the umask, and whatever mode
    // an older file had. The new file goes under a name of its own beside the old one.
    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temporary =
            target + ".new-" + QByteArray::number(QRandomGenerator::global()->generate(), 36);
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    kImageFileMode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        if (errno != EACCES || !exists)
            return false;
        // The directory takes no new file, but the file itself may be written: in place, when it
        // is this user's own file and so can be closed to everyone else first. Another user's
        // file would keep the signature where its owner can read it.
        fd = ::open(target.constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return false;
        struct stat opened = {};
        bool written = ::fstat(fd, &opened) == 0 && opened.st_uid == ::geteuid() &&
                       ::fchmod(fd, kImageFileMode) == 0 && ::ftruncate(fd, 0) == 0 &&
                       writeAll(fd, bytes);
        return ::close(fd) == 0 && written;
    }
    bool written = ::fchmod(fd, kImageFileMode) == 0 && writeAll(fd, bytes);
    written = ::close(fd) == 0 && written;
    // No fsync: the page gets the image from memory, and waiting for the disk here would hold
    // up every reply by as long as the disk takes (tens of milliseconds on a busy machine).
    if (written && ::rename(temporary.constData(), target.constData()) == 0)
        return true;
    ::unlink(temporary.constData());
    return false;
}

QByteArray saveCanvas(SignatureCanvas &canvas, QString &path)
{
    if (path.isEmpty())
        path = QCoreApplication::applicationDirPath() + QStringLiteral("/sign.png");
    const QByteArray png = canvas.encodePng();
    return !png.isEmpty() && writeImageFile(path, png) ? png : QByteArray();
}

int drainReports(hid_device *handle)
{
    unsigned char scratch[kReadLength];
    int dropped = 0;
    while (dropped < kDrainMax && hid_read_timeout(handle, scratch, kReadLength, 0) > 0)
        ++dropped;
    return dropped;
}

void runCaptureLoop(hid_device *handle, PadRequests &requests, CaptureSession::Hooks hooks)
{
    if (!hooks.drain)
        hooks.drain = [handle] { return drainReports(handle); };
    CaptureSession session(requests, std::move(hooks));
    int waitMs = kReadWaitMinMs;
    while (requests.Register.load() != 1) {
        bool active = session.serveRequests();
        const uint64_t epoch = session.epoch();
        // hidapi hands a queued report over at once, and wakes the wait when one arrives.
        const int length = hid_read_timeout(handle, session.buffer(), kReadLength, waitMs);
        // A request set while the read waited goes before the report that ended the wait, as it
        // would with no wait at all. A boundary it crossed drops that report with the rest.
        active = session.serveRequests() || active;
        session.handleRead(session.epoch() == epoch ? length : 0);
        if (length < 0) {
            // The pad is gone and hidapi answers at once: wait here instead, so that an
            // unplugged pad does not keep a core busy until the page closes the connection.
            requests.bPadGone.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        }
        waitMs = nextReadWait(waitMs, active || length > 0);
    }
}

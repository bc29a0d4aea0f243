#include "capture/captureloop.h"

#include "capture/capturesession.h"
#include "pad/padconnection.h"

#include <QCoreApplication>
#include <QSaveFile>

#include <mutex>
#include <thread>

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

bool writeImageFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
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
    CaptureSession session({raise, saveCanvas, [] { TavoSetCmdToDevice(1); }});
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

#include "capture/captureloop.h"

#include "capture/capturesession.h"
#include "pad/padconnection.h"

#include <QCoreApplication>

#include <thread>

QString g_strSignPath;
std::atomic<bool> bSaveFailed{false};

namespace {

bool saveCanvas(SignatureCanvas &canvas)
{
    if (g_strSignPath.isEmpty())
        g_strSignPath = QCoreApplication::applicationDirPath() + QStringLiteral("/sign.png");
    const bool saved = canvas.save(g_strSignPath);
    bSaveFailed.store(!saved);
    return saved;
}

} // namespace

void runCaptureLoop(const std::function<void(int)> &raise)
{
    CaptureSession session({raise, saveCanvas, [] { TavoSetCmdToDevice(1); }});
    while (Register.load() != 1) {
        session.serveRequests();
        // Waits up to kReadWaitMs for a report; hidapi hands a queued one over at once.
        const int length = hid_read_timeout(handle, session.buffer(), kReadLength, kReadWaitMs);
        session.handleRead(length);
        if (length < 0) {
            // The pad is gone and hidapi answers at once: wait here instead, so that an
            // unplugged pad does not keep a core busy until the page closes the connection.
            bPadGone.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(kReadWaitMs));
        }
    }
}

#include "capture/captureloop.h"

#include "capture/signaturecanvas.h"
#include "pad/padconnection.h"
#include "pad/padreports.h"

#include <QCoreApplication>
#include <QDebug>

#include <cstring>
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

void handleButton(PadButton button, SignatureCanvas &canvas, const std::function<void(int)> &raise)
{
    switch (button) {
    case PadButton::Clear:
        canvas.clear();
        Unsign_flage.store(true);
        break;
    case PadButton::Confirm:
        qDebug() << "OK";
        saveCanvas(canvas);
        raise(0);
        if (Unsign_flage.load()) {
            TavoSetCmdToDevice(1);
            raise(2);
        } else {
            raise(1);
            Unsign_flage.store(true);
        }
        canvas.clear();
        canvas.begin();
        break;
    case PadButton::Cancel:
        canvas.clear();
        raise(3);
        Unsign_flage.store(true);
        break;
    case PadButton::None:
        break;
    }
}

void serveRequests(SignatureCanvas &canvas)
{
    if (bClear.load()) {
        canvas.clear();
        bClear.store(false);
    }
    if (bSave.load()) {
        saveCanvas(canvas);
        canvas.clear();
        canvas.begin();
        bSave.store(false);
    }
    if (bClose.load()) {
        canvas.clear();
        bClose.store(false);
    }
}

} // namespace

void runCaptureLoop(const std::function<void(int)> &raise)
{
    SignatureCanvas canvas;
    // Zeroed once: a short report leaves the bytes of earlier ones behind it, and both the
    // button search and the pen data read them.
    unsigned char buffer[kReadLength];
    std::memset(buffer, 0, sizeof buffer);

    while (Register.load() != 1) {
        serveRequests(canvas);
        // Waits up to kReadWaitMs for a report; hidapi hands a queued one over at once.
        const int length = hid_read_timeout(handle, buffer, kReadLength, kReadWaitMs);
        if (length > 0 && buffer[0] == kPenReportId) {
            handleButton(findButton(buffer, kReadLength), canvas, raise);
            if (canvas.handlePenData(buffer))
                Unsign_flage.store(false);
        } else if (length < 0) {
            // The pad is gone and hidapi answers at once: wait here instead, so that an
            // unplugged pad does not keep a core busy until the page closes the connection.
            std::this_thread::sleep_for(std::chrono::milliseconds(kReadWaitMs));
        }
    }
}

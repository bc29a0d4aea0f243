#include "capture/padsession.h"

#include "capture/captureloop.h"
#include "pad/keptlines.h"

#include <QDebug>

#include <unistd.h>

namespace {

// A new non-zero number for each signing and each start, so that what the reader did for an
// earlier one is told apart. Main thread.
uint32_t nextNumber()
{
    static uint32_t last = 0;
    if (++last == 0)
        ++last;
    return last;
}

const char *commandName(PadCommand command)
{
    switch (command) {
    case PadCommand::Sign:
        return "sign";
    case PadCommand::Resign:
        return "resign";
    case PadCommand::Complete:
        return "complete";
    case PadCommand::Close:
        return "close";
    }
    return "unknown";
}

} // namespace

PadSession::PadSession(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<PadEvent>();
    connect(this, &PadSession::raised, this, &PadSession::deliver, Qt::QueuedConnection);
}

PadSession::~PadSession()
{
    if (isOpen())
        TavoCloseDevice();
}

PadOpenResult PadSession::TavoOpenDevice()
{
    requests.bClear.store(false);
    requests.Register.store(0);
    requests.bSave.store(false);
    requests.bClose.store(false);
    requests.bPadGone.store(false);

    PadOpenResult result = openPad(kPadVendorId, kPadProductId);
    if (!result.ok()) {
        const auto log = [this](const QString &line) {
            if (failureLog)
                failureLog(line);
            else
                qDebug().noquote() << line;
        };
        log(QStringLiteral("%1 -1").arg(QLatin1String(keptline::openResult)));
        log(QLatin1String(keptline::pageOpenFailed));
        log(QStringLiteral("the pad could not be opened: %1 %2")
                .arg(padFailureReason(result.failure),
                     padFailureText(result, kPadVendorId, kPadProductId, userName(::getuid()))));
        return result;
    }
    qDebug() << keptline::openResult << 0;
    handle = result.handle;
    // Before the reader starts: hidapi's calls on one device are not made from two threads.
    wchar_t serialText[128] = {};
    serial = hid_get_serial_number_string(handle, serialText, 127) == 0
                 ? QString::fromWCharArray(serialText).trimmed()
                 : QString();
    reader = std::thread(&PadSession::ReadThread, this);
    TavoSetCmdToDevice(PadCommand::Close);
    emit openChanged(true);
    return result;
}

void PadSession::ReadThread()
{
    CaptureSession::Hooks hooks;
    hooks.raise = [this](PadEvent event, uint32_t start, const QByteArray &png) {
        emit raised(event, start, png);
    };
    hooks.save = [this](SignatureCanvas &canvas) { return saveCanvas(canvas, signPath); };
    // The reader's own sign commands: for a start it serves, and again at a confirm with nothing
    // drawn. Either only while that start is still the current one: a command of a signing that
    // has ended never reaches the pad after the command that ended it.
    const auto sign = [this](uint32_t start) {
        std::lock_guard<std::mutex> lock(commandMutex);
        if (requests.signing.load() == 0 || requests.restart.load() != start)
            return;
        if (!sendPadCommand(handle, PadCommand::Sign))
            qDebug() << "the pad did not take the sign command";
    };
    hooks.sendSign = sign;
    hooks.startSign = sign;
    hooks.ink = &feed;
    runCaptureLoop(handle, requests, std::move(hooks));
}

bool PadSession::TavoSetCmdToDevice(PadCommand command)
{
    bool taken;
    {
        std::lock_guard<std::mutex> lock(commandMutex);
        taken = sendPadCommand(handle, command);
    }
    if (!taken) {
        const bool gone = !padAttached();
        qDebug().noquote() << QStringLiteral("the pad did not take the %1 command%2")
                                  .arg(QLatin1String(commandName(command)),
                                       gone ? QStringLiteral("; it is no longer attached")
                                            : QString());
        if (gone && isOpen())
            requests.bPadGone.store(true);
        return false;
    }
    switch (command) {
    case PadCommand::Resign:
        requests.bClear.store(true);
        break;
    case PadCommand::Complete:
        requests.bSave.store(true);
        break;
    case PadCommand::Close:
        requests.bClose.store(true);
        requests.Unsign_flage.store(true);
        break;
    case PadCommand::Sign:
        break;
    }
    return true;
}

void PadSession::TavoCloseDevice()
{
    signingId = 0;
    startId = 0;
    requests.signing.store(0);
    image.clear();
    requests.Register.store(1);
    if (reader.joinable())
        reader.join();
    const bool wasOpen = handle != nullptr;
    closePad(handle);
    handle = nullptr;
    serial.clear();
    if (wasOpen)
        emit openChanged(false);
}

uint32_t PadSession::startSign(bool fresh)
{
    if (signingId == 0 || fresh) {
        if (signingId == 0)
            signingId = nextNumber();
        image.clear();
        startId = nextNumber();
        // The start before the signing (the reader loads them the other way round); the reader
        // sends the sign command as it serves the start.
        requests.restart.store(startId);
        requests.signing.store(signingId);
        return startId;
    }
    TavoSetCmdToDevice(PadCommand::Sign);
    return startId;
}

void PadSession::stopSign()
{
    signingId = 0;
    startId = 0;
    requests.signing.store(0);
    image.clear();
    if (isOpen())
        TavoSetCmdToDevice(PadCommand::Close);
}

void PadSession::endSigning()
{
    if (signingId == 0) {
        image.clear();
        return;
    }
    qDebug() << "the signing ends with its page: the pad is told to stop and the canvas cleared";
    stopSign();
}

void PadSession::clearCanvas()
{
    requests.clearCanvas.store(true);
}

void PadSession::attachFeed(uint32_t generation)
{
    requests.clearCanvas.store(false);
    requests.feed.store(generation);
}

void PadSession::detachFeed(uint32_t generation)
{
    // The main thread is the only writer.
    if (requests.feed.load() != generation)
        return;
    requests.feed.store(0);
    requests.clearCanvas.store(false);
}

void PadSession::deliver(PadEvent event, quint32 start, const QByteArray &png)
{
    if (signingId == 0 || start != startId) {
        qDebug() << "a" << padEventName(event) << "of a signing that has ended goes to nobody";
        return;
    }
    if (event == PadEvent::SignatureReady)
        image = png;
    emit padEvent(event);
}

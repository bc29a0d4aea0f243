#include "capture/capturesession.h"

#include "pad/keptlines.h"

#include <QDebug>

#include <chrono>
#include <cstring>

const char *padEventName(PadEvent event)
{
    switch (event) {
    case PadEvent::Confirmed:
        return "confirm";
    case PadEvent::SignatureReady:
        return "signature";
    case PadEvent::ConfirmedUnsigned:
        return "unsigned confirm";
    case PadEvent::Cancelled:
        return "cancel";
    }
    return "unknown";
}

QString startServedLine(uint32_t start, int dropped)
{
    return QStringLiteral("start %1 served: the sign command sent, %2 reports queued before it "
                          "dropped")
        .arg(start)
        .arg(dropped);
}

CaptureSession::CaptureSession(PadRequests &r, Hooks h) : requests(r), hooks(std::move(h)) {}

bool CaptureSession::serveRequests()
{
    bool served = false;
    if (requests.bClear.load()) {
        served = true;
        signature.clear();
        cleared(InkEntry::ByRequest);
        requests.bClear.store(false);
    }
    if (requests.bSave.load()) {
        served = true;
        hooks.save(signature);
        signature.clear();
        signature.begin();
        cleared(InkEntry::ByRequest);
        requests.bSave.store(false);
    }
    if (requests.bClose.load()) {
        served = true;
        signature.clear();
        cleared(InkEntry::ByRequest);
        requests.bClose.store(false);
    }
    // The feed first: a page's signing that starts as it is attached is marked for it.
    served = serveInkRequests() || served;
    return serveSigning() || served;
}

void CaptureSession::reset()
{
    signature.clear();
    signature.forgetPoint();
    requests.Unsign_flage.store(true);
}

int CaptureSession::boundary()
{
    const int dropped = hooks.drain ? hooks.drain() : 0;
    std::memset(readBuffer, 0, sizeof readBuffer);
    ++boundaries;
    return dropped;
}

bool CaptureSession::serveSigning()
{
    // Signing first: the command side stores the start before the signing.
    const uint32_t signing = requests.signing.load();
    const uint32_t restart = requests.restart.load();
    if (signing == servedSigning && restart == servedRestart)
        return false;
    servedSigning = signing;
    servedRestart = restart;
    // The start's sign command, then what reached the host before the pad took it is dropped.
    // After an end the reports go to nobody anyway, and the buttons say so in the log.
    if (signing != 0) {
        if (hooks.startSign)
            hooks.startSign(restart);
        const int dropped = boundary();
        requests.startTaken.store(restart);
        // From here on the pad's reports are drawn: what waits to play a signing waits for this
        // line. Each start's line is its own (its number), and starts come no faster than the
        // pad takes commands.
        qDebug().noquote() << startServedLine(restart, dropped);
    }
    // Whether it starts, starts again or ends: nothing drawn before it belongs to what follows.
    reset();
    if (signing != 0)
        mark(InkEntry::Started, restart);
    return true;
}

bool CaptureSession::serveInkRequests()
{
    bool served = false;
    const uint32_t feed = requests.feed.load();
    if (feed != servedFeed) {
        served = true;
        servedFeed = feed;
        feedOn = feed != 0 && hooks.ink;
        mark(InkEntry::Attached, feed);
    }
    if (requests.clearCanvas.load() && requests.clearCanvas.exchange(false)) {
        served = true;
        // As the pad's clear button does; the strokes that reached the host before it go too.
        boundary();
        signature.clear();
        requests.Unsign_flage.store(true);
        cleared(InkEntry::ByPage);
    }
    return served;
}

void CaptureSession::mark(InkEntry::Kind kind, int64_t value, InkEntry::Reason reason)
{
    if (!feedOn)
        return;
    InkEntry entry;
    entry.kind = kind;
    entry.ns = value;
    entry.reason = reason;
    hooks.ink->push(entry);
}

void CaptureSession::cleared(InkEntry::Reason reason)
{
    if (!feedOn)
        return;
    signature.forgetPoint();
    mark(InkEntry::Cleared, 0, reason);
}

void CaptureSession::handleRead(int length)
{
    if (length <= 0 || readBuffer[0] != kPenReportId)
        return;
    // A short report leaves the bytes of earlier ones behind it, and both the button search and
    // the pen data read them.
    const PadButton button = findButton(readBuffer, kReadLength);
    if (servedSigning == 0) {
        static const char *const names[] = {"", "clear", "confirm", "cancel"};
        if (button != PadButton::None)
            qDebug().noquote() << QStringLiteral("the pad's %1 button, pressed outside a "
                                                 "signing, goes to nobody")
                                      .arg(QLatin1String(names[int(button)]));
        return;
    }
    handleButton(button);
    if (feedOn && button == PadButton::None) {
        const PenSample sample = decodePenSample(readBuffer);
        InkEntry entry;
        entry.ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
        entry.x = sample.x;
        entry.y = sample.y;
        entry.pressure = sample.pressure;
        hooks.ink->push(entry);
    }
    if (signature.handlePenData(readBuffer))
        requests.Unsign_flage.store(false);
}

void CaptureSession::handleButton(PadButton button)
{
    switch (button) {
    case PadButton::Clear:
        signature.clear();
        requests.Unsign_flage.store(true);
        cleared(InkEntry::ByButton);
        break;
    case PadButton::Confirm: {
        qDebug() << keptline::confirmed;
        // Before the events are raised, so that the main thread has the signature's reports when
        // it answers them.
        mark(InkEntry::Confirmed);
        const QByteArray image = hooks.save(signature);
        hooks.raise(PadEvent::Confirmed, servedRestart, QByteArray());
        if (requests.Unsign_flage.load()) {
            if (hooks.sendSign)
                hooks.sendSign(servedRestart);
            hooks.raise(PadEvent::ConfirmedUnsigned, servedRestart, QByteArray());
        } else {
            hooks.raise(PadEvent::SignatureReady, servedRestart, image);
            requests.Unsign_flage.store(true);
        }
        signature.clear();
        signature.begin();
        if (feedOn)
            signature.forgetPoint();
        break;
    }
    case PadButton::Cancel:
        signature.clear();
        cleared(InkEntry::ByCancel);
        hooks.raise(PadEvent::Cancelled, servedRestart, QByteArray());
        requests.Unsign_flage.store(true);
        break;
    case PadButton::None:
        break;
    }
}

#include "capture/capturesession.h"

#include "pad/padconnection.h"

#include <QDebug>

#include <chrono>

CaptureSession::CaptureSession(Hooks h) : hooks(std::move(h)) {}

void CaptureSession::save()
{
    hooks.save(signature);
}

bool CaptureSession::serveRequests()
{
    bool served = false;
    if (bClear.load()) {
        served = true;
        signature.clear();
        cleared(InkEntry::ByRequest);
        bClear.store(false);
    }
    if (bSave.load()) {
        served = true;
        save();
        signature.clear();
        signature.begin();
        cleared(InkEntry::ByRequest);
        bSave.store(false);
    }
    if (bClose.load()) {
        served = true;
        signature.clear();
        cleared(InkEntry::ByRequest);
        bClose.store(false);
    }
    return serveInkRequests() || served;
}

bool CaptureSession::serveInkRequests()
{
    if (!hooks.ink)
        return false;
    InkFeed &ink = *hooks.ink;
    bool served = false;
    const uint32_t feed = ink.feedGeneration.load();
    if (feed != servedFeed) {
        served = true;
        servedFeed = feed;
        feedOn = feed != 0;
        mark(InkEntry::Attached, feed);
    }
    const uint32_t sign = ink.signGeneration.load();
    if (sign != servedSign) {
        served = true;
        servedSign = sign;
        // A signing of a protocol-2 page starts from an empty canvas with no previous point, so
        // that its data and its image begin together.
        if (sign != 0 && feedOn) {
            signature.clear();
            signature.forgetPoint();
            Unsign_flage.store(true);
            mark(InkEntry::Started, sign);
        }
    }
    if (ink.clearCanvas.load() && ink.clearCanvas.exchange(false)) {
        served = true;
        // As the pad's clear button does.
        signature.clear();
        Unsign_flage.store(true);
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
        Unsign_flage.store(false);
}

void CaptureSession::handleButton(PadButton button)
{
    switch (button) {
    case PadButton::Clear:
        signature.clear();
        Unsign_flage.store(true);
        cleared(InkEntry::ByButton);
        break;
    case PadButton::Confirm:
        qDebug() << "OK";
        // Before the events are raised, so that the main thread has the signature's reports when
        // it answers them.
        mark(InkEntry::Confirmed);
        save();
        hooks.raise(0);
        if (Unsign_flage.load()) {
            hooks.sendSign();
            hooks.raise(2);
        } else {
            hooks.raise(1);
            Unsign_flage.store(true);
        }
        signature.clear();
        signature.begin();
        if (feedOn)
            signature.forgetPoint();
        break;
    case PadButton::Cancel:
        signature.clear();
        cleared(InkEntry::ByCancel);
        hooks.raise(3);
        Unsign_flage.store(true);
        break;
    case PadButton::None:
        break;
    }
}

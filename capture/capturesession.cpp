#include "capture/capturesession.h"

#include "pad/padconnection.h"

#include <QDebug>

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
        bClear.store(false);
    }
    if (bSave.load()) {
        served = true;
        save();
        signature.clear();
        signature.begin();
        bSave.store(false);
    }
    if (bClose.load()) {
        served = true;
        signature.clear();
        bClose.store(false);
    }
    return served;
}

void CaptureSession::handleRead(int length)
{
    if (length <= 0 || readBuffer[0] != kPenReportId)
        return;
    // A short report leaves the bytes of earlier ones behind it, and both the button search and
    // the pen data read them.
    handleButton(findButton(readBuffer, kReadLength));
    if (signature.handlePenData(readBuffer))
        Unsign_flage.store(false);
}

void CaptureSession::handleButton(PadButton button)
{
    switch (button) {
    case PadButton::Clear:
        signature.clear();
        Unsign_flage.store(true);
        break;
    case PadButton::Confirm:
        qDebug() << "OK";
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
        break;
    case PadButton::Cancel:
        signature.clear();
        hooks.raise(3);
        Unsign_flage.store(true);
        break;
    case PadButton::None:
        break;
    }
}

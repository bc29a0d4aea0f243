#pragma once

#include "capture/inkfeed.h"
#include "capture/signaturecanvas.h"
#include "pad/padreports.h"

#include <functional>

// What one reader thread does with the pad's reports and the request flags, apart from reading
// them: owns the canvas and the read buffer. The loop (and a fuzzer) feed it reads; the effects
// that leave the thread go through the hooks.
class CaptureSession
{
public:
    struct Hooks
    {
        std::function<void(int)> raise;              // a pad event; must return at once
        std::function<bool(SignatureCanvas &)> save; // write the canvas; false if it failed
        std::function<void()> sendSign;              // PadCommand 1 to the pad
        // Where the pen reports and the canvas clears go while a protocol-2 page is active;
        // none: nowhere.
        InkFeed *ink = nullptr;
    };

    explicit CaptureSession(Hooks hooks);

    // Serves the request flags of the pad connection, and the ink feed's, that are set. True if
    // any was.
    bool serveRequests();

    // The read buffer: 256 bytes, zeroed once. A read copies one report to its start.
    unsigned char *buffer() { return readBuffer; }

    // After a read that gave `length` (0 or -1: no report).
    void handleRead(int length);

    const SignatureCanvas &canvas() const { return signature; }

private:
    void handleButton(PadButton button);
    void save();
    bool serveInkRequests();
    // After a clear of the canvas while the feed is on: the next report starts a new line (so
    // the feed's entries since a clear draw exactly what the canvas holds), and the main thread
    // is told.
    void cleared(InkEntry::Reason reason);
    void mark(InkEntry::Kind kind, int64_t value = 0, InkEntry::Reason reason = InkEntry::ByRequest);

    Hooks hooks;
    SignatureCanvas signature;
    unsigned char readBuffer[kReadLength] = {};
    uint32_t servedFeed = 0, servedSign = 0;
    bool feedOn = false;
};

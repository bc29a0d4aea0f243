#pragma once

#include "capture/inkfeed.h"
#include "capture/padevent.h"
#include "capture/signaturecanvas.h"
#include "pad/padconnection.h"
#include "pad/padreports.h"

#include <QByteArray>
#include <QString>

#include <functional>

// What one reader thread does with the pad's reports and the requests, apart from reading them:
// owns the canvas and the read buffer. The loop (and a fuzzer) feed it reads; the effects that
// leave the thread go through the hooks. Reader thread only.
//
// It draws and acts on the buttons only within a signing (PadRequests::signing): the signing
// starts on an empty canvas with no previous point, and when it ends the canvas is emptied, so
// that nothing of one signing can reach the next. Outside a signing the reports are dropped and
// the buttons go to nobody, with a line in the log.
//
// A start and a page's clear are boundaries: every report that reached the host before one
// (hidapi's queue, the report in the read buffer, the bytes earlier reports left there) is
// dropped unread, and the start's sign command is sent from here, so that the boundary is the
// moment the pad took it. Nothing the pad sent before it took a signing's sign command is drawn,
// inked or acted on in that signing, nor anything sent before a page's clear after it. After an
// end nothing is drawn at all.
// The reader's debug line once it has served a start: the sign command sent and the reports
// that reached the host before it dropped (how many: a pad that sends while it is told to start,
// or a reader that falls behind, shows there). A program that plays a signing from outside the
// process waits for it, as one in the process waits for PadRequests::startTaken.
QString startServedLine(uint32_t start, int dropped);

class CaptureSession
{
public:
    struct Hooks
    {
        // A pad event of the given start (PadRequests::restart); image: the PNG with
        // SignatureReady, else empty. Must return at once.
        std::function<void(PadEvent, uint32_t start, const QByteArray &image)> raise;
        // Write the canvas to the signature image file; the PNG bytes written, empty if it
        // failed. The caller begins the painter again.
        std::function<QByteArray(SignatureCanvas &)> save;
        // PadCommand::Sign to the pad at a confirm with nothing drawn, for the start served.
        std::function<void(uint32_t start)> sendSign;
        // Where the pen reports and the canvas clears go while a protocol-2 page is active;
        // none: nowhere.
        InkFeed *ink = nullptr;
        // PadCommand::Sign to the pad for a start, while it is still the current one; returns
        // once the pad took it (or did not).
        std::function<void(uint32_t start)> startSign;
        // Reads and drops every report waiting at the host; how many.
        std::function<int()> drain;
    };

    CaptureSession(PadRequests &requests, Hooks hooks);

    // Serves the requests that are set. True if any was.
    bool serveRequests();

    // The read buffer: 256 bytes, zeroed once. A read copies one report to its start.
    unsigned char *buffer() { return readBuffer; }

    // After a read that gave `length` (0 or -1: no report).
    void handleRead(int length);

    // Changes at each boundary: a read made before the change is dropped, not handled.
    uint64_t epoch() const { return boundaries; }

    const SignatureCanvas &canvas() const { return signature; }
    // The signing served now; 0 outside one.
    uint32_t signing() const { return servedSigning; }

private:
    void handleButton(PadButton button);
    bool serveSigning();
    bool serveInkRequests();
    // The canvas emptied for a new start or an end: no previous point, nothing drawn.
    void reset();
    // What reached the host so far is dropped, and what the read buffer holds; how many reports.
    int boundary();
    // After a clear of the canvas while the feed is on: the next report starts a new line (so
    // the feed's entries since a clear draw exactly what the canvas holds), and the main thread
    // is told.
    void cleared(InkEntry::Reason reason);
    void mark(InkEntry::Kind kind, int64_t value = 0,
              InkEntry::Reason reason = InkEntry::ByRequest);

    PadRequests &requests;
    Hooks hooks;
    SignatureCanvas signature;
    unsigned char readBuffer[kReadLength] = {};
    uint32_t servedSigning = 0, servedRestart = 0, servedFeed = 0;
    uint64_t boundaries = 0;
    bool feedOn = false;
};

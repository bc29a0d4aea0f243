#pragma once

#include "capture/inkfeed.h"
#include "capture/padevent.h"
#include "pad/padconnection.h"
#include "pad/padfinding.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <mutex>
#include <thread>

// One pad session: the open pad, the reader thread that reads and draws it, the requests between
// them, the signing in progress and the image of the last confirm. Its methods are the only way
// in; what happens on the pad reaches the main thread as a queued, typed PadEvent. Lives on the
// main thread, and every method is called there.
//
// A signing belongs to whoever started it (startSign) until it ends (stopSign, endSigning or the
// pad's close): only the pad events of its current start are delivered, the reader draws nothing
// outside it, and it starts and ends on an empty canvas. The reader sends a start's sign command
// itself and drops whatever reached the host before the pad took it (capturesession.h).
class PadSession : public QObject
{
    Q_OBJECT

public:
    explicit PadSession(QObject *parent = nullptr);
    // Closes the pad if it is open: the reader has stopped when it returns.
    ~PadSession() override;

    // Opens the pad, starts the reader and resets the pad with the close command, as a page's
    // first message does; logs "ret =" with 0 or -1, and "open failed". On failure the reason is
    // kept (lastOpenFailure) and nothing is open.
    PadOpenResult TavoOpenDevice();
    // Sends a command report; once the pad has taken it, sets what the command asks of the
    // reader (Resign: clear, Complete: save, Close: clear and nothing drawn). A command the pad
    // did not take is logged, and when the pad is no longer on the bus this pad connection is
    // marked gone, so that the next signing opens it anew. False then. Blocks up to the
    // transfer's 1000 ms time-out.
    bool TavoSetCmdToDevice(PadCommand command);
    // Ends any signing, stops the reader (it finishes the pass it is in) and closes the pad.
    void TavoCloseDevice();

    // Where the lines of a failed open go ("ret = -1", "open failed" and the reason), which a
    // page's messages can make come again and again; the debug output until set.
    void setFailureLog(std::function<void(const QString &)> log) { failureLog = std::move(log); }

    bool isOpen() const { return handle != nullptr; }
    // The open pad's serial number as it reports it, read at the open; empty when it reports
    // none, and while closed.
    QString padSerial() const { return serial; }
    // The open pad was unplugged: it will never read again.
    bool padGone() const { return requests.bPadGone.load(); }
    // Whether a device with the pad's ids is on the bus now, open or not (PadPresence): the
    // session's own libusb context, which the pages ask through it.
    bool padAttached() { return presence.attached(kPadVendorId, kPadProductId); }

    // Starts a signing on an empty canvas; the reader sends the sign command as it takes the
    // start. Within a signing it starts it again from an empty canvas when fresh, and otherwise
    // only sends the sign command (the strokes so far stay). Returns the start's number, which
    // the ink feed's Started entry carries. Only while open.
    uint32_t startSign(bool fresh);
    // Ends the signing (if any) and sends the close command: the pad stops signing.
    void stopSign();
    // Whoever started the signing has gone: it ends, the pad is told to stop, and the last image
    // is dropped, before anything else can begin.
    void endSigning();
    bool isSigning() const { return signingId != 0; }

    // As the pad's clear button does, asked by a page. Only while open.
    void clearCanvas();

    // The reader hands its reports and clears to the feed while it is attached: a protocol-2
    // page. generation: non-zero, new for each page; detaching another generation than the one
    // attached changes nothing.
    void attachFeed(uint32_t generation);
    void detachFeed(uint32_t generation);
    InkFeed &ink() { return feed; }

    // What the session has asked of the reader, and the reader's marks, as they stand: to look
    // at, never to set.
    const PadRequests &requestState() const { return requests; }

    // The PNG of the current signing's last confirm, as written to sign.png; empty when the file
    // could not be written, and once the signing has ended.
    QByteArray lastImage() const { return image; }

signals:
    // The pad was opened (true) or closed (false).
    void openChanged(bool open);
    // A pad event of the current signing, on the main thread, each once and in the order raised.
    void padEvent(PadEvent event);
    // Raised on the reader thread; delivered queued to this object, which drops what does not
    // belong to the current start of the current signing.
    void raised(PadEvent event, quint32 start, const QByteArray &image);

private:
    void deliver(PadEvent event, quint32 start, const QByteArray &png);
    void ReadThread();

    hid_device *handle = nullptr;
    PadRequests requests;
    InkFeed feed;
    std::thread reader;
    uint32_t signingId = 0; // main thread's view of requests.signing
    uint32_t startId = 0;   // and of requests.restart, while signing
    // Held around every command report, from either thread: hidapi takes one call at a time on
    // a device, the reader's reads aside (sendPadCommand says why that holds), and the reader's
    // sign commands are sent only while their start is current, in order with the main thread's
    // commands.
    std::mutex commandMutex;
    QByteArray image;
    QString signPath; // the reader's, filled at its first save
    QString serial;
    std::function<void(const QString &)> failureLog;
    PadPresence presence;
};

#pragma once

#include <QString>

#include <atomic>
#include <cstdint>

#include <hidapi/hidapi.h>

// The pad connection: opening the pad, sending it a command report, closing it. Plain functions
// over an hidapi handle; whoever opens the pad owns the handle (capture/padsession.h in the
// service). Each says what it returns on failure, and an open that fails says why.

// The command reports the pad takes (bytes in padreports.h).
enum class PadCommand { Sign = 1, Resign = 2, Complete = 3, Close = 4 };

// Why the pad could not be opened. Each has a short name for programs (padFailureReason).
enum class PadFailure {
    None,
    NotAttached, // no USB device with the build's ids
    NoInterface, // a device with the ids, but no HID interface 1
    Access,      // the device is there, and this user may not open it
    OpenFailed,  // this user may open the device, but hidapi could not take interface 1
    UsbError,    // hidapi or libusb failed otherwise (detail names the error)
};

struct PadOpenResult
{
    hid_device *handle = nullptr; // non-blocking; null when the open failed
    PadFailure failure = PadFailure::None;
    QString detail;        // libusb's name of the error, e.g. "LIBUSB_ERROR_ACCESS"; may be empty
    QString hidInterfaces; // with NoInterface: the device's HID interfaces, "0" or "0,2"
    bool ok() const { return handle != nullptr; }
};

// Opens the pad: the first enumerated entry with the ids on HID interface 1, non-blocking. Only
// that entry is tried. When it fails, the reason comes from libusb_open on that very device
// (hidapi keeps none for its libusb backend). Writes "Init failed" or "Open  failed" to the log
// as the pad's own lines. Calls hid_init; the caller calls closePad after a success. Main thread.
PadOpenResult openPad(quint16 vendorId, quint16 productId);

// Sends the command report as a feature report (the control transfer's 1000 ms time-out). False
// when the pad did not take it.
//
// Threads: one call at a time on a handle (the caller serialises them: PadSession's command
// lock), and it may run while another thread waits in hid_read_timeout on the same handle. That
// is what hidapi allows on one device: its calls from one thread or serialised, hid_read and
// hid_read_timeout excepted, which may run on a thread of their own. Since 0.15 hidapi.h says of
// both that they do not change what hid_error returns (their failures go to hid_read_error),
// which is what made that hold. Its libusb backend before, 0.13 and 0.14, keeps no error per
// device at all: the read takes reports off the device's own queue under the device's own mutex,
// and the feature report reads only the libusb handle and the interface number, both fixed at the
// open. The report itself is libusb_control_transfer, libusb's synchronous call, which waits for
// its transfer through libusb_handle_events_completed: libusb's way for a thread that waits on a
// context while another thread (hidapi's transfer thread) handles its events.
bool sendPadCommand(hid_device *handle, PadCommand command);

// Closes the handle (hidapi stops its transfer thread and drops what it queued) and the HID
// library. Only once no other thread uses the handle.
void closePad(hid_device *handle);

// "not-attached", "no-interface", "access", "open-failed" or "usb-error"; empty for None.
QString padFailureReason(PadFailure failure);

// The sentence for the signer and the log, in the words of `padx42 --check`. user: the name of
// the user who tried.
QString padFailureText(const PadOpenResult &result, quint16 vendorId, quint16 productId,
                       const QString &user);

// What the command side asks of the reader thread, and the reader's own marks: atomics used by
// single loads and stores, set on one thread and served on the other between two reads. The
// names are the pad connection's own.
struct PadRequests
{
    std::atomic<bool> bClear{false};       // clear the canvas
    std::atomic<bool> bSave{false};        // save the canvas
    std::atomic<bool> bClose{false};       // the close command reached the pad: clear the canvas
    std::atomic<int> Register{0};          // stop request: 1 = the reader must stop
    std::atomic<bool> Unsign_flage{false}; // true = nothing drawn since the canvas was last reset
    // Set by the reader once a read of the open pad has failed: the pad was unplugged (or
    // hidapi's transfers stopped), and this pad connection will never read again.
    std::atomic<bool> bPadGone{false};

    // The signing the reader serves: a page's, from its TavoStartSign to its end; 0 while none
    // is. Outside a signing nothing is drawn and the buttons go to nobody. `restart` changes at
    // each start of a signing: the signing starts again from an empty canvas, and the reader
    // sends the pad that start's sign command itself. The command side stores `restart` before
    // `signing`, the reader loads `signing` first: the reader never sees a new signing with the
    // start of an older one.
    std::atomic<uint32_t> signing{0};
    std::atomic<uint32_t> restart{0};
    // Set by the reader: the start it serves, once the pad has taken its sign command and what
    // reached the host before that is dropped. Reports from then on are that start's.
    std::atomic<uint32_t> startTaken{0};
    // While a protocol-2 page is active: non-zero, a new value for each page; the reader hands
    // its reports to the ink feed.
    std::atomic<uint32_t> feed{0};
    // The page asked for the canvas to be cleared (as the pad's clear button does).
    std::atomic<bool> clearCanvas{false};
};

// The pad's USB ids, constants of the build.
extern const unsigned short kPadVendorId;
extern const unsigned short kPadProductId;

#pragma once

#include <QString>
#include <QVector>

struct libusb_context;

// What can be found out about the pad without taking it: whether it is on the bus, its HID
// interfaces, and whether this user may open it. `padx42 --check` reports it; protocol 2 tells a
// page why the pad could not be opened in the same words.

struct PadFinding
{
    bool attached = false;         // a USB device with the build's ids is on the bus
    QVector<int> hidInterfaces;    // its HID interface numbers, as hidapi enumerates them
    QString hidPath;               // hidapi's path of interface 1; empty without one
    int bus = -1, address = -1;    // where libusb found it
    bool canOpen = false;          // libusb_open succeeded for this user
    QString openError;             // libusb's name of the failure, e.g. "LIBUSB_ERROR_ACCESS"
    QString deviceNode;            // /dev/bus/usb/BBB/DDD
    bool deviceNodeExists = false; //
    QString deviceNodeMode;        // "crw-rw-r-- root root"
};

// Looks at the bus through hidapi (enumeration) and libusb (an open without claiming anything,
// so a service that holds the pad is not disturbed). Calls hid_init and hid_exit: only while no
// pad is open through hidapi in this process. Any thread.
PadFinding findPad(quint16 vendorId, quint16 productId);

// Whether a device with given ids is on the bus, from libusb's device list alone (nothing is
// opened), asked through a libusb context of its own: made at the first question, kept for the
// next ones and ended with this object. Cheap enough to ask once a second. The service has one,
// its pad session's (capture/padsession.h), which the pages ask through the session. One thread
// at a time.
class PadPresence
{
public:
    PadPresence() = default;
    ~PadPresence();
    PadPresence(const PadPresence &) = delete;
    PadPresence &operator=(const PadPresence &) = delete;

    // False too when libusb could not be set up; the next question tries again.
    bool attached(quint16 vendorId, quint16 productId);

private:
    libusb_context *context = nullptr;
};

// One thing that stops the pad from being opened: a short code for programs and the sentence
// `padx42 --check` writes for it.
struct PadTrouble
{
    QString reason; // "not-attached", "no-interface" or "access"
    QString what;
};

// What stops the pad from being opened, in the order `padx42 --check` lists it; empty when
// nothing does. user: the name of the user who would open it. Plain function.
QVector<PadTrouble> padTroubles(const PadFinding &finding, quint16 vendorId, quint16 productId,
                                const QString &user);

// "f042:0042".
QString padIdsText(quint16 vendorId, quint16 productId);

// The name of the user with this uid, or the number when it has none.
QString userName(uint uid);

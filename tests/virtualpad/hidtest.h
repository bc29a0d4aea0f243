/*
 * Turns what hidapi and the virtual pad report into Qt values that a test can compare in one line.
 * Devices are found with enumerate() or opened straight by the pad's own path with
 * openInterface(), then read with readNow(), while countKind() and stateLog() sum up the requests
 * the pad has recorded. No state is kept here: lists are copied out, and an open device belongs to
 * its HidPtr.
 */
#pragma once

// Small helpers for driving the real hidapi over the virtual pad in tests.

#include "virtualpad/vpad.h"

#include <hidapi.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

// Holds copies, so an entry outlives the hidapi list it was read from.
struct HidEntry
{
    int interface = -1;
    QString path;
    unsigned short vendorId = 0, productId = 0;
    // Follows the serial number's pointer alone, and so tells a missing serial from an empty one,
    // which compare equal as QStrings.
    bool hasStrings = false;
    QString manufacturer, product, serial;
};

inline QString fromWide(const wchar_t *text)
{
    return text ? QString::fromWCharArray(text) : QString();
}

// hidapi takes a vendor or product id of 0 as matching any, so the defaults list every HID device
// it finds.
inline std::vector<HidEntry> enumerate(unsigned short vid = 0, unsigned short pid = 0)
{
    std::vector<HidEntry> out;
    hid_device_info *list = hid_enumerate(vid, pid);
    for (hid_device_info *d = list; d != nullptr; d = d->next) {
        HidEntry e;
        e.interface = d->interface_number;
        e.path = QString::fromLatin1(d->path);
        e.vendorId = d->vendor_id;
        e.productId = d->product_id;
        e.hasStrings = d->serial_number != nullptr;
        e.manufacturer = fromWide(d->manufacturer_string);
        e.product = fromWide(d->product_string);
        e.serial = fromWide(d->serial_number);
        out.push_back(e);
    }
    // Frees the strings of all the nodes as well, hence only after the loop has copied them.
    hid_free_enumeration(list);
    return out;
}

struct HidCloser
{
    void operator()(hid_device *dev) const { hid_close(dev); }
};
using HidPtr = std::unique_ptr<hid_device, HidCloser>;

// The pointer is empty if hidapi can't open the path, so a test has to check it before reading.
inline HidPtr openInterface(vpad::DeviceId id, int interfaceNumber)
{
    return HidPtr(hid_open_path(vpad::hidPath(id, interfaceNumber).c_str()));
}

// Passes the size along, so zero bytes inside a report are kept.
inline QByteArray toBytes(const std::vector<uint8_t> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), static_cast<int>(v.size()));
}

// Reads one report without waiting: the bytes, or "<none>" (0) or "<error>" (-1).
inline QByteArray readNow(hid_device *dev, size_t length = 64)
{
    std::vector<unsigned char> buf(length);
    // A timeout of 0 returns at once; a negative one would block until a report comes.
    const int n = hid_read_timeout(dev, buf.data(), buf.size(), 0);
    if (n < 0)
        return "<error>";
    if (n == 0)
        return "<none>";
    // Only the n bytes received, not the whole buffer.
    return QByteArray(reinterpret_cast<const char *>(buf.data()), n);
}

inline int countKind(const std::vector<vpad::Request> &log, vpad::Request::Kind kind, int iface)
{
    int n = 0;
    for (const vpad::Request &r : log)
        n += (r.kind == kind && r.interface == iface) ? 1 : 0;
    return n;
}

// The device's state requests (everything but control transfers), e.g. "opened detached:1".
inline QString stateLog(const std::vector<vpad::Request> &log)
{
    QStringList out;
    for (const vpad::Request &r : log) {
        switch (r.kind) {
        case vpad::Request::Opened:
            out << "opened";
            break;
        case vpad::Request::Closed:
            out << "closed";
            break;
        case vpad::Request::OpenRefused:
            out << "refused";
            break;
        case vpad::Request::DriverDetached:
            out << QString("detached:%1").arg(r.interface);
            break;
        case vpad::Request::DriverAttached:
            out << QString("attached:%1").arg(r.interface);
            break;
        case vpad::Request::Claimed:
            out << QString("claimed:%1").arg(r.interface);
            break;
        case vpad::Request::Released:
            out << QString("released:%1").arg(r.interface);
            break;
        // Control transfers end here, and so would any kind added later until it gets a case of
        // its own.
        default:
            break;
        }
    }
    // Keeps the order of the log, so a comparison checks the sequence too; a log without state
    // requests gives an empty string.
    return out.join(' ');
}

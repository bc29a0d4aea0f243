/*
 * Opens the pad through hidapi, turns a failed open into a reason, sends command reports and
 * closes the pad again. openPad walks hidapi's enumeration for the entry to open; when a path was
 * found but would not open, a separate libusb context tries the same device to learn why. The
 * outcome travels in PadOpenResult, which padFailureReason and padFailureText turn into a code and
 * a sentence. The hid_init in openPad is matched by the hid_exit in closePad, so commands belong
 * between the two.
 */
#include "pad/padconnection.h"

#include "pad/keptlines.h"
#include "pad/padreports.h"

#include <QDebug>
#include <QStringList>

#include <libusb.h>

// The header's extern declarations give these external linkage; a const at namespace scope would
// otherwise be local to this file.
const unsigned short kPadVendorId = PADX42_VENDOR_ID;
const unsigned short kPadProductId = PADX42_PRODUCT_ID;

namespace {

constexpr int kPadInterface = 1;

QString hex4(quint16 id)
{
    // Padded with zeros to four digits: 0x42 gives "0042".
    return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0'));
}

// hidapi's libusb backend names an interface "bus-port.port...:config.interface": the device's
// part of it, as libusb sees the device.
QByteArray devicePath(libusb_device *device)
{
    // USB nests at most seven ports deep, so eight entries hold any path. Bus 1 with ports 2 and 3
    // gives "1-2.3"; a negative count skips the loop and leaves "1-".
    uint8_t ports[8] = {};
    const int count = libusb_get_port_numbers(device, ports, sizeof ports);
    QByteArray path = QByteArray::number(libusb_get_bus_number(device)) + '-';
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            path += '.';
        path += QByteArray::number(ports[i]);
    }
    return path;
}

// Why hidapi could not open the entry at hidPath: libusb_open on the same device. It succeeds
// when the right to the device is there, and the failure was hidapi's claim of the interface.
void explainOpenFailure(const char *hidPath, quint16 vendorId, quint16 productId,
                        PadOpenResult &result)
{
    result.failure = PadFailure::OpenFailed;
    // The part before the colon names the device: "1-2.3:1.1" gives "1-2.3", the form devicePath
    // builds. The ids alone would not tell two pads of one model apart.
    const QByteArray wanted = QByteArray(hidPath).split(':').value(0);
    libusb_context *context = nullptr;
    if (libusb_init(&context) != 0) {
        result.failure = PadFailure::UsbError;
        result.detail = QStringLiteral("libusb_init failed");
        return;
    }
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    bool found = false;
    for (ssize_t i = 0; i < count && !found; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0 ||
            descriptor.idVendor != vendorId || descriptor.idProduct != productId ||
            devicePath(list[i]) != wanted)
            continue;
        found = true;
        libusb_device_handle *device = nullptr;
        const int rc = libusb_open(list[i], &device);
        // The right to the device is there, so the OpenFailed set at the top stands and detail
        // stays empty.
        if (rc == 0) {
            libusb_close(device);
            break;
        }
        result.detail = QString::fromLatin1(libusb_error_name(rc));
        result.failure = rc == LIBUSB_ERROR_ACCESS      ? PadFailure::Access
                         : rc == LIBUSB_ERROR_NO_DEVICE ? PadFailure::NotAttached
                                                        : PadFailure::UsbError;
    }
    // Gone between the enumeration and the open.
    if (!found)
        result.failure = PadFailure::NotAttached;
    // A negative count means no list was made. The 1 also drops the list's references to the
    // devices, which has to happen before their context ends.
    if (count >= 0)
        libusb_free_device_list(list, 1);
    libusb_exit(context);
}

const unsigned char *reportOf(PadCommand command)
{
    return commandReport(int(command));
}

} // namespace

PadOpenResult openPad(quint16 vendorId, quint16 productId)
{
    PadOpenResult result;
    if (hid_init() != 0) {
        qDebug() << keptline::initFailed;
        result.failure = PadFailure::UsbError;
        result.detail = QStringLiteral("hid_init failed");
        return result;
    }

    bool attached = false;
    QStringList interfaces;
    QByteArray path;
    hid_device_info *devices = hid_enumerate(vendorId, productId);
    for (hid_device_info *entry = devices; entry; entry = entry->next) {
        // hidapi takes an id of 0 as a wildcard, so each entry is compared again.
        if (entry->vendor_id != vendorId || entry->product_id != productId)
            continue;
        attached = true;
        const QString number = QString::number(entry->interface_number);
        // One interface can appear in several entries; its number is listed once.
        if (!interfaces.contains(number))
            interfaces << number;
        // The first match wins. The text is copied into path, because the entry is gone after
        // hid_free_enumeration.
        if (entry->interface_number == kPadInterface && path.isEmpty())
            path = entry->path;
    }
    hid_free_enumeration(devices);

    if (!path.isEmpty())
        result.handle = hid_open_path(path.constData());
    if (!result.handle) {
        qDebug() << keptline::openFailed;
        if (!attached) {
            result.failure = PadFailure::NotAttached;
        } else if (path.isEmpty()) {
            result.failure = PadFailure::NoInterface;
            // Sorted as text, so "10" would come before "2".
            interfaces.sort();
            result.hidInterfaces = interfaces.join(QLatin1Char(','));
        } else {
            explainOpenFailure(path.constData(), vendorId, productId, result);
        }
        return result;
    }
    hid_set_nonblocking(result.handle, 1);
    return result;
}

bool sendPadCommand(hid_device *handle, PadCommand command)
{
    const unsigned char *report = reportOf(command);
    // A null handle or a command without a report ends here as false, before hidapi is called.
    // hidapi returns the number of bytes sent, or -1.
    return handle && report && hid_send_feature_report(handle, report, kCommandReportLength) >= 0;
}

void closePad(hid_device *handle)
{
    // The library is shut down even with a null handle.
    if (handle)
        hid_close(handle);
    hid_exit();
}

QString padFailureReason(PadFailure failure)
{
    switch (failure) {
    case PadFailure::None:
        return QString();
    case PadFailure::NotAttached:
        return QStringLiteral("not-attached");
    case PadFailure::NoInterface:
        return QStringLiteral("no-interface");
    case PadFailure::Access:
        return QStringLiteral("access");
    case PadFailure::OpenFailed:
        return QStringLiteral("open-failed");
    case PadFailure::UsbError:
        return QStringLiteral("usb-error");
    }
    // Reached only with a value outside the enumerators, since the switch covers them all and has
    // no default.
    return QString();
}

QString padFailureText(const PadOpenResult &result, quint16 vendorId, quint16 productId,
                       const QString &user)
{
    const QString ids = hex4(vendorId) + QLatin1Char(':') + hex4(productId);
    switch (result.failure) {
    case PadFailure::None:
        return QString();
    case PadFailure::NotAttached:
        return QStringLiteral("no pad with the ids %1 is attached").arg(ids);
    case PadFailure::NoInterface:
        return QStringLiteral("the device %1 has no HID interface 1 (HID interfaces: %2)")
            .arg(ids, result.hidInterfaces.isEmpty() ? QStringLiteral("none")
                                                     : result.hidInterfaces);
    case PadFailure::Access:
        // Both values go into one arg call, which replaces the markers in a single pass: a "%2"
        // inside the user name stays as it is.
        return QStringLiteral("this user (%1) may not open the pad: %2").arg(user, result.detail);
    case PadFailure::OpenFailed:
        return QStringLiteral("the pad is attached and this user may open it, but it could not be "
                              "opened; another program may hold it");
    case PadFailure::UsbError:
        return QStringLiteral("the pad could not be opened: %1").arg(result.detail);
    }
    return QString();
}

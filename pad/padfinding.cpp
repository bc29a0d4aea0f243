/*
 * Gathers what hidapi and libusb can tell about the pad without claiming it, and words what would
 * stop an open. findPad first lists the HID interfaces, then finds the device in libusb's list,
 * tries to open it and describes its device node. padTroubles turns that PadFinding into codes and
 * sentences through padFailureReason and padFailureText. PadPresence answers only whether the
 * device is on the bus, keeping its libusb context from one question to the next.
 */
#include "pad/padfinding.h"

#include "pad/padconnection.h"

#include <QStringList>

#include <algorithm>

#include <hidapi.h>
#include <libusb.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr int kPadInterface = 1;

QString hex4(quint16 id)
{
    return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0'));
}

QString groupName(gid_t gid)
{
    // getgrgid returns storage that a later call may overwrite, so the name is copied at once.
    if (const group *gr = ::getgrgid(gid))
        return QString::fromLocal8Bit(gr->gr_name);
    return QString::number(gid);
}

// "crw-rw-r--", as ls writes it.
QString modeText(mode_t mode)
{
    QString text = S_ISCHR(mode)   ? QStringLiteral("c")
                   : S_ISDIR(mode) ? QStringLiteral("d")
                                   : QStringLiteral("-");
    // 0400 is the owner's read bit, and each shift moves one letter to the right. Mode 0664 gives
    // "rw-rw-r--". Set-id and sticky bits are not shown.
    const char *letters = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit)
        text += (mode & (0400 >> bit)) ? QLatin1Char(letters[bit]) : QLatin1Char('-');
    return text;
}
} // namespace

QString padIdsText(quint16 vendorId, quint16 productId)
{
    return QStringLiteral("%1:%2").arg(hex4(vendorId), hex4(productId));
}

QString userName(uint uid)
{
    if (const passwd *pw = ::getpwuid(uid))
        return QString::fromLocal8Bit(pw->pw_name);
    return QString::number(uid);
}

QVector<PadTrouble> padTroubles(const PadFinding &pad, quint16 vendorId, quint16 productId,
                                const QString &user)
{
    // In the words an open that fails uses (padFailureText).
    const auto trouble = [&](PadFailure failure, const QString &detail, const QString &interfaces) {
        // Only the fields padFailureText reads are filled; the handle stays null.
        PadOpenResult result;
        result.failure = failure;
        result.detail = detail;
        result.hidInterfaces = interfaces;
        return PadTrouble{padFailureReason(failure),
                          padFailureText(result, vendorId, productId, user)};
    };
    QVector<PadTrouble> troubles;
    // An absent pad is reported alone. Otherwise the interface and the access are tested
    // separately, so one finding can give both "no-interface" and "access".
    if (!pad.attached) {
        troubles.append(trouble(PadFailure::NotAttached, QString(), QString()));
    } else if (!pad.hidInterfaces.contains(kPadInterface)) {
        // findPad has sorted the numbers, so 2 and 0 come out as "0,2". An empty list becomes
        // "none" in the sentence.
        QStringList found;
        for (int n : pad.hidInterfaces)
            found << QString::number(n);
        troubles.append(trouble(PadFailure::NoInterface, QString(), found.join(QLatin1Char(','))));
    }
    if (pad.attached && !pad.canOpen)
        troubles.append(trouble(PadFailure::Access, pad.openError, QString()));
    return troubles;
}

PadFinding findPad(quint16 vendorId, quint16 productId)
{
    PadFinding pad;
    if (hid_init() == 0) {
        hid_device_info *devices = hid_enumerate(vendorId, productId);
        for (hid_device_info *d = devices; d; d = d->next) {
            // Compared again because hidapi treats a zero id as matching any device.
            if (d->vendor_id != vendorId || d->product_id != productId)
                continue;
            pad.attached = true;
            if (!pad.hidInterfaces.contains(d->interface_number))
                pad.hidInterfaces.append(d->interface_number);
            if (d->interface_number == kPadInterface && pad.hidPath.isEmpty())
                pad.hidPath = QString::fromLocal8Bit(d->path);
        }
        hid_free_enumeration(devices);
        hid_exit();
    }
    // Numeric order, whatever order hidapi enumerated the interfaces in.
    std::sort(pad.hidInterfaces.begin(), pad.hidInterfaces.end());

    // Opening the device, without claiming anything, is what needs the right to its node; a
    // service that holds the pad open does not stop another open.
    libusb_context *ctx = nullptr;
    // What hidapi found is still returned; the libusb fields keep their defaults.
    if (libusb_init(&ctx) != 0)
        return pad;
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) != 0 || desc.idVendor != vendorId ||
            desc.idProduct != productId)
            continue;
        // Set here as well: a device on the bus counts as attached even when hidapi listed no HID
        // interface for it.
        pad.attached = true;
        pad.bus = libusb_get_bus_number(list[i]);
        pad.address = libusb_get_device_address(list[i]);
        libusb_device_handle *h = nullptr;
        const int rc = libusb_open(list[i], &h);
        pad.canOpen = rc == 0;
        if (rc == 0)
            libusb_close(h);
        else
            pad.openError = QString::fromLatin1(libusb_error_name(rc));
        // Three digits each, as usbfs names its nodes: bus 1, address 7 gives
        // /dev/bus/usb/001/007.
        pad.deviceNode = QString::asprintf("/dev/bus/usb/%03d/%03d", pad.bus, pad.address);
        struct stat st;
        const QByteArray node = pad.deviceNode.toLocal8Bit();
        if (::stat(node.constData(), &st) == 0) {
            pad.deviceNodeExists = true;
            pad.deviceNodeMode = QStringLiteral("%1 %2 %3")
                                     .arg(modeText(st.st_mode), userName(st.st_uid),
                                          groupName(st.st_gid));
        }
        // The first device with the ids is the one described; a second one is not looked at.
        break;
    }
    if (count >= 0)
        libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    return pad;
}

PadPresence::~PadPresence()
{
    // The check matters because libusb_exit with a null pointer means libusb's default context,
    // which is not this object's to end.
    if (context)
        libusb_exit(context);
}

bool PadPresence::attached(quint16 vendorId, quint16 productId)
{
    // The context is made at the first question. After a failure the pointer is null again, so the
    // next question retries and the destructor has nothing to end.
    if (!context && libusb_init(&context) != 0) {
        context = nullptr;
        return false;
    }
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    bool found = false;
    for (ssize_t i = 0; i < count && !found; ++i) {
        libusb_device_descriptor desc;
        found = libusb_get_device_descriptor(list[i], &desc) == 0 && desc.idVendor == vendorId &&
                desc.idProduct == productId;
    }
    // Each question takes a fresh list and gives it back with its device references; only the
    // context is kept.
    if (count >= 0)
        libusb_free_device_list(list, 1);
    return found;
}

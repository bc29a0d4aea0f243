#pragma once

#include "app/deskcheck.h"

// The desk the --check tests start from: signing works there, the pad on interface 1, open to
// this user, the port free, a tray.
inline DeskCheck goodDesk()
{
    DeskCheck c;
    c.version = QStringLiteral("0.1.0");
    c.vendorId = 0xf042;
    c.productId = 0x0042;
    c.pad.attached = true;
    c.pad.hidInterfaces = {0, 1};
    c.pad.hidPath = QStringLiteral("1-4:1.1");
    c.pad.bus = 1;
    c.pad.address = 7;
    c.pad.canOpen = true;
    c.pad.deviceNode = QStringLiteral("/dev/bus/usb/001/007");
    c.udevRule = {QStringLiteral("/usr/lib/udev/rules.d/70-padx42.rules"), true};
    c.port.port = 12349;
    c.tray = {QStringLiteral("xcb"), QStringLiteral(":0"), TrayKind::XEmbed, true, {}};
    c.log = QStringLiteral("the journal");
    return c;
}

// Device layouts: the pad as the build knows it, and the variants the tests and the control
// socket plug in.

#include "virtualpad/vpad.h"

#ifndef PADX42_VPAD_VENDOR_ID
#error "PADX42_VPAD_VENDOR_ID must be set by the build"
#endif
#ifndef PADX42_VPAD_PRODUCT_ID
#error "PADX42_VPAD_PRODUCT_ID must be set by the build"
#endif

namespace vpad {
namespace {

// Interface 1: report ID 2 carries a status byte (00 pen, 80 button), X, Y and pressure as
// 16-bit little-endian values and two padding bytes; feature report ID 6 carries 9 bytes.
const std::vector<uint8_t> penReportDescriptor = {
    0x05, 0x0d,                   // Usage Page (Digitizer)
    0x09, 0x02,                   // Usage (Pen)
    0xa1, 0x01,                   // Collection (Application)
    0x85, 0x02,                   //   Report ID (2)
    0x06, 0x00, 0xff,             //   Usage Page (Vendor 0xff00)
    0x09, 0x01,                   //   Usage (1): status
    0x15, 0x00, 0x26, 0xff, 0x00, //   Logical 0..255
    0x75, 0x08, 0x95, 0x01,       //   8 bits x 1
    0x81, 0x02,                   //   Input (Data, Var, Abs)
    0x05, 0x01,                   //   Usage Page (Generic Desktop)
    0x09, 0x30, 0x09, 0x31,       //   Usage (X), Usage (Y)
    0x27, 0xff, 0xff, 0x00, 0x00, //   Logical Maximum (65535)
    0x75, 0x10, 0x95, 0x02,       //   16 bits x 2
    0x81, 0x02,                   //   Input (Data, Var, Abs)
    0x05, 0x0d,                   //   Usage Page (Digitizer)
    0x09, 0x30,                   //   Usage (Tip Pressure)
    0x26, 0xff, 0x03,             //   Logical Maximum (1023)
    0x75, 0x10, 0x95, 0x01,       //   16 bits x 1
    0x81, 0x02,                   //   Input (Data, Var, Abs)
    0x75, 0x08, 0x95, 0x02,       //   8 bits x 2
    0x81, 0x03,                   //   Input (Const): padding
    0x85, 0x06,                   //   Report ID (6)
    0x06, 0x00, 0xff,             //   Usage Page (Vendor 0xff00)
    0x09, 0x06,                   //   Usage (6)
    0x15, 0x00, 0x26, 0xff, 0x00, //   Logical 0..255
    0x75, 0x08, 0x95, 0x09,       //   8 bits x 9
    0xb1, 0x02,                   //   Feature (Data, Var, Abs)
    0xc0,                         // End Collection
};

DeviceLayout withInterfaces(std::vector<Interface> interfaces)
{
    DeviceLayout layout = DeviceLayout::pad();
    std::vector<uint8_t> pen;
    for (const Interface &i : layout.interfaces) {
        if (i.number == 1)
            pen = i.reportDescriptor;
    }
    for (Interface &i : interfaces) {
        if (i.number == 1 && i.interfaceClass == 3 && i.reportDescriptor.empty())
            i.reportDescriptor = pen;
    }
    layout.interfaces = std::move(interfaces);
    return layout;
}

} // namespace

DeviceLayout DeviceLayout::pad()
{
    DeviceLayout layout{PADX42_VPAD_VENDOR_ID, PADX42_VPAD_PRODUCT_ID};
    layout.interfaces = {Interface{0}, Interface{1, 3, true, penReportDescriptor}};
    layout.manufacturer = "Tavo";
    layout.product = "PADX 42";
    layout.serial = "VPAD0001";
    return layout;
}

std::vector<std::string> DeviceLayout::names()
{
    return {"pad", "no-if1", "if1-first", "vendor-if0", "vendor-if2", "unbound", "other"};
}

std::optional<DeviceLayout> DeviceLayout::named(const std::string &name)
{
    if (name == "pad")
        return pad();
    if (name == "no-if1")
        return withInterfaces({Interface{0}});
    if (name == "if1-first")
        return withInterfaces({Interface{1}, Interface{0}});
    if (name == "vendor-if0") // interface 0 is not HID, so hidapi lists only interface 1
        return withInterfaces({Interface{0, 0xff, false}, Interface{1}});
    if (name == "vendor-if2")
        return withInterfaces({Interface{0}, Interface{1}, Interface{2, 0xff, false}});
    if (name == "unbound") // no OS driver claims the HID interfaces
        return withInterfaces({Interface{0, 3, false}, Interface{1, 3, false}});
    if (name == "other") { // some other HID device on the bus, on another port
        DeviceLayout layout{0x1209, 0x0001};
        layout.ports = {2};
        layout.interfaces = {Interface{0}};
        layout.manufacturer = "Generic";
        layout.product = "USB Keyboard";
        return layout;
    }
    return std::nullopt;
}

std::vector<uint8_t> penReport(uint16_t x, uint16_t y, uint16_t pressure)
{
    return {0x02,
            0x00,
            static_cast<uint8_t>(x & 0xff),
            static_cast<uint8_t>(x >> 8),
            static_cast<uint8_t>(y & 0xff),
            static_cast<uint8_t>(y >> 8),
            static_cast<uint8_t>(pressure & 0xff),
            static_cast<uint8_t>(pressure >> 8),
            0x00,
            0x00};
}

std::vector<uint8_t> buttonReport(Button button)
{
    std::vector<uint8_t> report(10, 0);
    report[0] = 0x02;
    report[1] = 0x80;
    const char *text = button == Button::Clear ? "CL" : button == Button::Confirm ? "OK" : "CNCL";
    for (size_t i = 0; text[i] != '\0'; ++i)
        report[2 + i] = static_cast<uint8_t>(text[i]);
    return report;
}

} // namespace vpad

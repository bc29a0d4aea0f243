/*
 * Turns a device layout into USB descriptors in two forms: byte vectors as they go over the wire,
 * and libusb structures that a caller can walk by pointer. The wire form is built bottom up, with
 * the interface, HID and endpoint descriptors gathered first, because the configuration header
 * states their total length. The parsed form repeats the same choices and takes its total length
 * from a wire build. Both forms share the helpers for endpoint addresses, interface count, HID
 * descriptor and string indexes, which keeps them in agreement, so a change to one form needs its
 * match in the other.
 */
#include "virtualpad/descriptors.h"

#include <algorithm>
#include <new>

namespace vpad::detail {
namespace {

// Stands in for an interface whose layout gives no report descriptor. The 63 data bytes plus the
// report ID byte make 64, which fills one packet of inPacketSize.
const std::vector<uint8_t> vendorReportDescriptor = {
    0x06, 0x00, 0xff,             // Usage Page (Vendor 0xff00)
    0x09, 0x01,                   // Usage (1)
    0xa1, 0x01,                   // Collection (Application)
    0x85, 0x01,                   //   Report ID (1)
    0x09, 0x01,                   //   Usage (1)
    0x15, 0x00, 0x26, 0xff, 0x00, //   Logical 0..255
    0x75, 0x08, 0x95, 0x3f,       //   8 bits x 63
    0x81, 0x02,                   //   Input (Data, Var, Abs)
    0xc0,                         // End Collection
};

// These are positions in Descriptors::strings, where slot 0 is the language list; buildDescriptors
// must push the strings in this order.
constexpr uint8_t stringManufacturer = 1, stringProduct = 2, stringSerial = 3;

// USB sends 16-bit fields low byte first: 0x0200 goes out as 00 02.
void put16(std::vector<uint8_t> &out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value & 0xff));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// UTF-8 to a string descriptor (UTF-16LE). A descriptor holds at most 126 code units.
std::vector<uint8_t> stringDescriptor(const std::string &text)
{
    std::vector<uint16_t> units;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        uint32_t cp = c;
        size_t extra = 0;
        // The lead byte tells how many continuation bytes follow, and the mask keeps its payload
        // bits. For C3 A9, C3 leaves 3 with one byte to come, and the loop below makes (3 << 6) |
        // 0x29 = 0xE9.
        if (c >= 0xf0) {
            cp = c & 0x07u;
            extra = 3;
        } else if (c >= 0xe0) {
            cp = c & 0x0fu;
            extra = 2;
        } else if (c >= 0xc0) {
            cp = c & 0x1fu;
            extra = 1;
        }
        ++i;
        for (size_t k = 0; k < extra && i < text.size(); ++k, ++i)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3fu);
        // Code points above 0xFFFF need a surrogate pair in UTF-16. For 0x1F600 the remainder is
        // 0xF600, which gives 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            units.push_back(static_cast<uint16_t>(0xd800 + (cp >> 10)));
            units.push_back(static_cast<uint16_t>(0xdc00 + (cp & 0x3ff)));
        } else {
            units.push_back(static_cast<uint16_t>(cp));
        }
    }
    if (units.size() > 126)
        units.resize(126);
    // The length byte counts the two header bytes too: 126 units give 2 + 252 = 254, which still
    // fits in 8 bits. An empty text gives a bare two-byte header.
    std::vector<uint8_t> out{static_cast<uint8_t>(2 + 2 * units.size()), LIBUSB_DT_STRING};
    for (uint16_t u : units)
        put16(out, u);
    return out;
}

// Index 0 is USB's way to say that there is no such string, so an empty text is not advertised.
uint8_t stringIndex(const std::string &text, uint8_t index)
{
    return text.empty() ? 0 : index;
}

// The HID class descriptor that follows an HID interface descriptor.
std::vector<uint8_t> hidDescriptor(const Interface &interface)
{
    std::vector<uint8_t> out{9, LIBUSB_DT_HID};
    put16(out, 0x0111); // bcdHID
    out.push_back(0);   // bCountryCode
    out.push_back(1);   // bNumDescriptors
    out.push_back(LIBUSB_DT_REPORT);
    // The length announced here comes from the same lookup that fills Descriptors::reports, so the
    // fallback descriptor is counted as well. This field brings the total to the 9 bytes stated up
    // front, which is also the size of a ConfigBlock extras slot.
    put16(out, static_cast<uint16_t>(reportDescriptorOf(interface).size()));
    return out;
}

// Interfaces beyond the limit are left out of both forms. Endpoint numbers are four bits wide and
// 0 is the control endpoint, which leaves 1 to 15.
size_t interfaceCount(const DeviceLayout &layout)
{
    return std::min(layout.interfaces.size(), maxInterfaces);
}

// Parsed configuration, handed out as a pointer to its first member.
struct ConfigBlock
{
    // Must stay the first member: freeConfigDescriptor casts its address back to the block. The
    // pointers set up by newConfigDescriptor lead into the same block, so a copied block would
    // still point at the old one.
    libusb_config_descriptor config;
    libusb_interface interfaces[maxInterfaces];
    libusb_interface_descriptor altsettings[maxInterfaces];
    libusb_endpoint_descriptor endpoints[maxInterfaces][2];
    unsigned char extras[maxInterfaces][9];
};

} // namespace

const std::vector<uint8_t> &reportDescriptorOf(const Interface &interface)
{
    return interface.reportDescriptor.empty() ? vendorReportDescriptor : interface.reportDescriptor;
}

// Takes the position in the layout, not the interface number: when interface 1 is listed first, it
// gets 0x81.
uint8_t inEndpointAddress(size_t interfaceIndex)
{
    return static_cast<uint8_t>(LIBUSB_ENDPOINT_IN | (interfaceIndex + 1));
}

uint8_t outEndpointAddress(size_t interfaceIndex)
{
    return static_cast<uint8_t>(LIBUSB_ENDPOINT_OUT | (interfaceIndex + 1));
}

libusb_device_descriptor parsedDeviceDescriptor(const DeviceLayout &layout)
{
    libusb_device_descriptor d{};
    d.bLength = LIBUSB_DT_DEVICE_SIZE;
    d.bDescriptorType = LIBUSB_DT_DEVICE;
    d.bcdUSB = 0x0200;
    // Class 0 leaves the class to be stated per interface.
    d.bDeviceClass = 0;
    d.bMaxPacketSize0 = 64;
    d.idVendor = layout.vendorId;
    d.idProduct = layout.productId;
    d.bcdDevice = 0x0100;
    d.iManufacturer = stringIndex(layout.manufacturer, stringManufacturer);
    d.iProduct = stringIndex(layout.product, stringProduct);
    d.iSerialNumber = stringIndex(layout.serial, stringSerial);
    d.bNumConfigurations = 1;
    return d;
}

Descriptors buildDescriptors(const DeviceLayout &layout)
{
    Descriptors out;
    const libusb_device_descriptor d = parsedDeviceDescriptor(layout);
    out.device = {d.bLength, d.bDescriptorType};
    put16(out.device, d.bcdUSB);
    out.device.insert(out.device.end(),
                      {d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0});
    put16(out.device, d.idVendor);
    put16(out.device, d.idProduct);
    put16(out.device, d.bcdDevice);
    out.device.insert(out.device.end(),
                      {d.iManufacturer, d.iProduct, d.iSerialNumber, d.bNumConfigurations});

    const size_t count = interfaceCount(layout);
    std::vector<uint8_t> body;
    for (size_t i = 0; i < count; ++i) {
        const Interface &intf = layout.interfaces[i];
        const auto endpoints = static_cast<uint8_t>(intf.interruptOut ? 2 : 1);
        body.insert(body.end(), {LIBUSB_DT_INTERFACE_SIZE, LIBUSB_DT_INTERFACE, intf.number, 0,
                                 endpoints, intf.interfaceClass, 0, 0, 0});
        std::vector<uint8_t> hid;
        if (intf.interfaceClass == LIBUSB_CLASS_HID) {
            hid = hidDescriptor(intf);
            body.insert(body.end(), hid.begin(), hid.end());
        }
        // Pushed even when empty, so that hids, reports and the layout's interfaces share one
        // index. The bytes are already in body, after the interface and before its endpoints,
        // where the HID standard places them.
        out.hids.push_back(std::move(hid));
        body.insert(body.end(), {LIBUSB_DT_ENDPOINT_SIZE, LIBUSB_DT_ENDPOINT, inEndpointAddress(i),
                                 LIBUSB_TRANSFER_TYPE_INTERRUPT});
        put16(body, inPacketSize);
        body.push_back(1); // bInterval: 1 ms
        if (intf.interruptOut) {
            body.insert(body.end(), {LIBUSB_DT_ENDPOINT_SIZE, LIBUSB_DT_ENDPOINT,
                                     outEndpointAddress(i), LIBUSB_TRANSFER_TYPE_INTERRUPT});
            put16(body, inPacketSize);
            body.push_back(1);
        }
        out.reports.push_back(reportDescriptorOf(intf));
    }
    out.config = {LIBUSB_DT_CONFIG_SIZE, LIBUSB_DT_CONFIG};
    // The total covers this 9-byte header as well. One HID interface with a single endpoint adds 9
    // + 9 + 7 = 25, for a total of 34.
    put16(out.config, static_cast<uint16_t>(LIBUSB_DT_CONFIG_SIZE + body.size()));
    out.config.insert(out.config.end(),
                      {static_cast<uint8_t>(count), configurationValue, 0, 0x80, 50});
    out.config.insert(out.config.end(), body.begin(), body.end());

    out.strings.push_back({4, LIBUSB_DT_STRING, 0x09, 0x04}); // English (US)
    // Empty strings are pushed too; skipping one would shift those after it away from their fixed
    // indexes.
    out.strings.push_back(stringDescriptor(layout.manufacturer));
    out.strings.push_back(stringDescriptor(layout.product));
    out.strings.push_back(stringDescriptor(layout.serial));
    return out;
}

libusb_config_descriptor *newConfigDescriptor(const DeviceLayout &layout)
{
    // The braces zero the block, so a non-HID interface keeps a null extra with length 0, and
    // unused slots stay empty.
    auto *block = new (std::nothrow) ConfigBlock{};
    if (block == nullptr)
        return nullptr;
    const size_t count = interfaceCount(layout);
    const Descriptors wire = buildDescriptors(layout);
    libusb_config_descriptor &c = block->config;
    c.bLength = LIBUSB_DT_CONFIG_SIZE;
    c.bDescriptorType = LIBUSB_DT_CONFIG;
    c.wTotalLength = static_cast<uint16_t>(wire.config.size());
    c.bNumInterfaces = static_cast<uint8_t>(count);
    c.bConfigurationValue = configurationValue;
    c.bmAttributes = 0x80;
    c.MaxPower = 50;
    c.interface = block->interfaces;
    for (size_t i = 0; i < count; ++i) {
        const Interface &intf = layout.interfaces[i];
        const int endpoints = intf.interruptOut ? 2 : 1;
        for (int e = 0; e < endpoints; ++e) {
            libusb_endpoint_descriptor &ep = block->endpoints[i][e];
            ep.bLength = LIBUSB_DT_ENDPOINT_SIZE;
            ep.bDescriptorType = LIBUSB_DT_ENDPOINT;
            ep.bEndpointAddress = e == 0 ? inEndpointAddress(i) : outEndpointAddress(i);
            ep.bmAttributes = LIBUSB_TRANSFER_TYPE_INTERRUPT;
            ep.wMaxPacketSize = inPacketSize;
            ep.bInterval = 1;
        }

        libusb_interface_descriptor &alt = block->altsettings[i];
        alt.bLength = LIBUSB_DT_INTERFACE_SIZE;
        alt.bDescriptorType = LIBUSB_DT_INTERFACE;
        alt.bInterfaceNumber = intf.number;
        alt.bNumEndpoints = static_cast<uint8_t>(endpoints);
        alt.bInterfaceClass = intf.interfaceClass;
        alt.endpoint = block->endpoints[i];
        if (intf.interfaceClass == LIBUSB_CLASS_HID) {
            const std::vector<uint8_t> hid = hidDescriptor(intf);
            std::copy(hid.begin(), hid.end(), block->extras[i]);
            alt.extra = block->extras[i];
            alt.extra_length = static_cast<int>(hid.size());
        }
        block->interfaces[i].altsetting = &alt;
        block->interfaces[i].num_altsetting = 1;
    }
    return &block->config;
}

void freeConfigDescriptor(libusb_config_descriptor *config)
{
    // The configuration is the first member of its standard-layout block.
    delete reinterpret_cast<ConfigBlock *>(config);
}

} // namespace vpad::detail

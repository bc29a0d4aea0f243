#pragma once

// USB descriptors of a virtual device, derived from its layout once at plug-in: the wire bytes
// that GET_DESCRIPTOR answers, and the parsed libusb structures that libusb hands out.

#include "virtualpad/vpad.h"

#include <libusb.h>

#include <cstdint>
#include <vector>

namespace vpad::detail {

// One configuration holds at most this many interfaces; interface i (in descriptor order) has
// endpoint 0x81 + i, and 0x01 + i when it has an interrupt OUT endpoint.
constexpr size_t maxInterfaces = 15;
constexpr uint16_t inPacketSize = 64;
constexpr uint8_t configurationValue = 1;

struct Descriptors
{
    std::vector<uint8_t> device;               // 18 bytes
    std::vector<uint8_t> config;               // configuration with everything below it
    std::vector<std::vector<uint8_t>> reports; // per interface, in descriptor order
    std::vector<std::vector<uint8_t>> hids;    // per interface; empty if not HID
    std::vector<std::vector<uint8_t>> strings; // index 0: language list
};

Descriptors buildDescriptors(const DeviceLayout &layout);
libusb_device_descriptor parsedDeviceDescriptor(const DeviceLayout &layout);
// Allocated in one block; release with freeConfigDescriptor.
libusb_config_descriptor *newConfigDescriptor(const DeviceLayout &layout);
void freeConfigDescriptor(libusb_config_descriptor *config);
// The report descriptor an interface answers with.
const std::vector<uint8_t> &reportDescriptorOf(const Interface &interface);
uint8_t inEndpointAddress(size_t interfaceIndex);
uint8_t outEndpointAddress(size_t interfaceIndex);

} // namespace vpad::detail

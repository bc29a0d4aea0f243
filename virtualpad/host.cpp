// libusb entry points for contexts, devices, handles and interfaces, with the answers the Linux
// backend gives. All of them run on the caller's thread and return without waiting, except
// libusb_exit which waits for nothing either: closing handles first is the caller's job.

#include "virtualpad/bus.h"

#include <algorithm>
#include <new>

using namespace vpad;
using namespace vpad::detail;

namespace {

// A null context means the shared default one. The result is still null when no default context
// exists, so callers must test it. The bus mutex must be held.
libusb_context *resolveLocked(libusb_context *ctx)
{
    return ctx != nullptr ? ctx : bus().defaultContext;
}

// Drops one reference and deletes the device with the last one. The caller holds the bus mutex,
// which guards the count, and must not touch the device afterwards unless it has another
// reference.
void unrefLocked(libusb_device *dev)
{
    if (dev != nullptr && --dev->refs == 0)
        delete dev;
}

Request stateRequest(Request::Kind kind, int interfaceNumber)
{
    Request r{kind};
    r.interface = interfaceNumber;
    return r;
}

} // namespace

extern "C" {

// A non-null ctx gets a new context on each call, which one libusb_exit ends. Null calls share a
// single default context and count themselves in users, so each needs its own
// libusb_exit(nullptr).
int LIBUSB_CALL libusb_init(libusb_context **ctx)
{
    Bus &b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (ctx != nullptr) {
        *ctx = new (std::nothrow) libusb_context;
        return *ctx != nullptr ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_MEM;
    }
    if (b.defaultContext != nullptr)
        ++b.defaultContext->users;
    else
        b.defaultContext = new (std::nothrow) libusb_context;
    return b.defaultContext != nullptr ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_MEM;
}

void LIBUSB_CALL libusb_exit(libusb_context *ctx)
{
    Bus &b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (ctx == nullptr) {
        ctx = b.defaultContext;
        if (ctx == nullptr || --ctx->users > 0)
            return;
        // Cleared before the delete below, so that resolveLocked cannot hand out a dead context
        // and the next libusb_init(nullptr) makes a new one.
        b.defaultContext = nullptr;
    }
    // Transfers still submitted here belong to a caller that skipped closing its handles.
    for (auto it = b.inflight.begin(); it != b.inflight.end();) {
        if (it->second.context == ctx) {
            libusb_transfer *transfer = it->first;
            // Step on before the transfer is forgotten, as an iterator to an entry that leaves the
            // map can no longer be advanced.
            ++it;
            forgetTransferLocked(transfer);
        } else {
            ++it;
        }
    }
    delete ctx;
}

// Builds a null-terminated array of new device objects, each with one reference that belongs to
// the caller. With two devices plugged in it has three slots and the result is 2. Two calls give
// different pointers for the same device, so compare bus number and address instead.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *ctx, libusb_device ***list)
{
    Bus &b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    ctx = resolveLocked(ctx);
    if (list == nullptr || ctx == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    auto **out = new (std::nothrow) libusb_device *[b.plugged.size() + 1];
    if (out == nullptr)
        return LIBUSB_ERROR_NO_MEM;
    size_t n = 0;
    for (const std::shared_ptr<Attachment> &attachment : b.plugged)
        out[n++] = new libusb_device{ctx, attachment, 1};
    out[n] = nullptr;
    *list = out;
    return static_cast<ssize_t>(n);
}

void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int unref_devices)
{
    if (list == nullptr)
        return;
    // Without unref_devices just the array goes, and the caller still owes one unref for each
    // device in it.
    if (unref_devices) {
        std::lock_guard<std::mutex> lock(bus().mutex);
        for (libusb_device **d = list; *d != nullptr; ++d)
            unrefLocked(*d);
    }
    delete[] list;
}

libusb_device *LIBUSB_CALL libusb_ref_device(libusb_device *dev)
{
    std::lock_guard<std::mutex> lock(bus().mutex);
    ++dev->refs;
    return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device *dev)
{
    std::lock_guard<std::mutex> lock(bus().mutex);
    unrefLocked(dev);
}

// Descriptors stay readable after unplug, as libusb caches them.
int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *dev,
                                             struct libusb_device_descriptor *desc)
{
    *desc = parsedDeviceDescriptor(dev->attachment->layout);
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device *dev, uint8_t config_index,
                                             struct libusb_config_descriptor **config)
{
    // The device descriptor announces one configuration, so 0 is the sole valid index. For other
    // indexes *config is left as it was.
    if (config_index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    *config = newConfigDescriptor(dev->attachment->layout);
    return *config != nullptr ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_MEM;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device *dev,
                                                    struct libusb_config_descriptor **config)
{
    return libusb_get_config_descriptor(dev, 0, config);
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor *config)
{
    if (config != nullptr)
        freeConfigDescriptor(config);
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *dev)
{
    return dev->attachment->layout.busNumber;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *dev)
{
    return dev->attachment->busAddress;
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device *dev, uint8_t *port_numbers,
                                        int port_numbers_len)
{
    const std::vector<uint8_t> &ports = dev->attachment->layout.ports;
    if (port_numbers_len <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    // The size is tested before the copy, so a short buffer is not partly filled: three ports with
    // room for two give LIBUSB_ERROR_OVERFLOW, and with room for three the result is 3.
    if (ports.size() > static_cast<size_t>(port_numbers_len))
        return LIBUSB_ERROR_OVERFLOW;
    std::copy(ports.begin(), ports.end(), port_numbers);
    return static_cast<int>(ports.size());
}

// Clears *dev_handle before the device is looked at, so the failures after that point leave it
// null. An unplugged device is reported first and without a log entry, while a refusal set on the
// record is logged along with its result.
int LIBUSB_CALL libusb_open(libusb_device *dev, libusb_device_handle **dev_handle)
{
    if (dev_handle == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    *dev_handle = nullptr;
    std::lock_guard<std::mutex> lock(bus().mutex);
    Attachment &attachment = *dev->attachment;
    if (!attachment.present)
        return LIBUSB_ERROR_NO_DEVICE;
    if (attachment.record->openRefused) {
        Request r{Request::OpenRefused};
        r.result = LIBUSB_ERROR_ACCESS;
        logLocked(attachment, r);
        return LIBUSB_ERROR_ACCESS;
    }
    auto *handle = new (std::nothrow) libusb_device_handle;
    if (handle == nullptr)
        return LIBUSB_ERROR_NO_MEM;
    handle->device = dev;
    // The handle holds its own reference, so the caller may free the device list with unref while
    // the handle is open: the count goes from 1 to 2 here, back to 1 with the list, and to 0 in
    // libusb_close.
    ++dev->refs;
    ++attachment.openHandles;
    logLocked(attachment, Request{Request::Opened});
    *dev_handle = handle;
    return LIBUSB_SUCCESS;
}

// Closing gives up the handle's interfaces the way the kernel does when the file closes: the OS
// driver is not bound again. Transfers still submitted on it are dropped without a callback.
void LIBUSB_CALL libusb_close(libusb_device_handle *dev_handle)
{
    if (dev_handle == nullptr)
        return;
    Bus &b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    Attachment &attachment = *dev_handle->device->attachment;
    for (InterfaceState &intf : attachment.interfaces) {
        if (intf.claimedBy == dev_handle)
            intf.claimedBy = nullptr;
    }
    // Collected first and forgotten afterwards, because removing entries while the range loop
    // walks the map would invalidate its iterator.
    std::vector<libusb_transfer *> orphans;
    for (const auto &entry : b.inflight) {
        if (entry.first->dev_handle == dev_handle)
            orphans.push_back(entry.first);
    }
    for (libusb_transfer *transfer : orphans)
        forgetTransferLocked(transfer);
    --attachment.openHandles;
    logLocked(attachment, Request{Request::Closed});
    // Must follow the count and the log entry: attachment is reached through the device, which
    // this call may delete.
    unrefLocked(dev_handle->device);
    delete dev_handle;
}

libusb_device *LIBUSB_CALL libusb_get_device(libusb_device_handle *dev_handle)
{
    return dev_handle->device;
}

// Answers 1 or 0 for the driver state, or a negative error. While the answer is 1,
// libusb_claim_interface fails with LIBUSB_ERROR_BUSY, so a caller detaches first.
int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle *dev_handle, int interface_number)
{
    std::lock_guard<std::mutex> lock(bus().mutex);
    Attachment &attachment = *dev_handle->device->attachment;
    if (!attachment.present)
        return LIBUSB_ERROR_NO_DEVICE;
    InterfaceState *intf = attachment.findInterface(interface_number);
    if (intf == nullptr)
        return LIBUSB_ERROR_NOT_FOUND;
    return intf->driverBound ? 1 : 0;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle *dev_handle, int interface_number)
{
    std::lock_guard<std::mutex> lock(bus().mutex);
    Attachment &attachment = *dev_handle->device->attachment;
    if (!attachment.present)
        return LIBUSB_ERROR_NO_DEVICE;
    InterfaceState *intf = attachment.findInterface(interface_number);
    // An interface without a bound driver gets the same answer as an unknown one, so a second
    // detach in a row returns LIBUSB_ERROR_NOT_FOUND and logs nothing.
    if (intf == nullptr || !intf->driverBound)
        return LIBUSB_ERROR_NOT_FOUND;
    intf->driverBound = false;
    logLocked(attachment, stateRequest(Request::DriverDetached, interface_number));
    return LIBUSB_SUCCESS;
}

// On a device that is gone there is nothing to bind; the call succeeds so that cleanup code
// after an unplug runs its course.
int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle *dev_handle, int interface_number)
{
    std::lock_guard<std::mutex> lock(bus().mutex);
    Attachment &attachment = *dev_handle->device->attachment;
    InterfaceState *intf = attachment.findInterface(interface_number);
    if (intf == nullptr)
        return LIBUSB_ERROR_NOT_FOUND;
    if (attachment.present) {
        // A claim by any handle blocks the driver, the caller's own included: release the
        // interface before attaching.
        if (intf->claimedBy != nullptr || intf->driverBound)
            return LIBUSB_ERROR_BUSY;
        intf->driverBound = true;
    }
    // Logged for an absent device too, although driverBound was left alone.
    logLocked(attachment, stateRequest(Request::DriverAttached, interface_number));
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *dev_handle, int interface_number)
{
    std::lock_guard<std::mutex> lock(bus().mutex);
    Attachment &attachment = *dev_handle->device->attachment;
    if (!attachment.present)
        return LIBUSB_ERROR_NO_DEVICE;
    InterfaceState *intf = attachment.findInterface(interface_number);
    if (intf == nullptr)
        return LIBUSB_ERROR_NOT_FOUND;
    // Claims do not nest. Repeating one on the same handle succeeds without a second log entry,
    // and a single release undoes it.
    if (intf->claimedBy == dev_handle)
        return LIBUSB_SUCCESS;
    if (intf->claimedBy != nullptr || intf->driverBound)
        return LIBUSB_ERROR_BUSY;
    intf->claimedBy = dev_handle;
    logLocked(attachment, stateRequest(Request::Claimed, interface_number));
    return LIBUSB_SUCCESS;
}

// Accepts just the handle that holds the claim. Presence is not tested, and the OS driver stays
// unbound until libusb_attach_kernel_driver is called.
int LIBUSB_CALL libusb_release_interface(libusb_device_handle *dev_handle, int interface_number)
{
    std::lock_guard<std::mutex> lock(bus().mutex);
    Attachment &attachment = *dev_handle->device->attachment;
    InterfaceState *intf = attachment.findInterface(interface_number);
    if (intf == nullptr || intf->claimedBy != dev_handle)
        return LIBUSB_ERROR_NOT_FOUND;
    intf->claimedBy = nullptr;
    logLocked(attachment, stateRequest(Request::Released, interface_number));
    return LIBUSB_SUCCESS;
}

// There is no system device file behind a virtual device to wrap, so the call is refused and the
// output handle, if given, is set to null.
int LIBUSB_CALL libusb_wrap_sys_device(libusb_context *, intptr_t,
                                       libusb_device_handle **dev_handle)
{
    if (dev_handle != nullptr)
        *dev_handle = nullptr;
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

} // extern "C"

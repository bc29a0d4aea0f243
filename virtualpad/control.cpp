// Synchronous transfers: control requests on endpoint 0 and libusb_interrupt_transfer. They run
// on the caller's thread while hidapi's read thread sits in libusb_handle_events.

#include "virtualpad/bus.h"

#include <algorithm>
#include <cstring>

using namespace vpad;
using namespace vpad::detail;

namespace {

constexpr uint8_t typeMask = 0x60, typeStandard = 0x00, typeClass = 0x20;
constexpr uint8_t recipientMask = 0x1f, recipientInterface = 0x01;
constexpr uint8_t hidGetReport = 0x01, hidGetIdle = 0x02, hidGetProtocol = 0x03;
constexpr uint8_t hidSetReport = 0x09, hidSetIdle = 0x0a, hidSetProtocol = 0x0b;
constexpr unsigned int defaultTimeoutMs = 1000; // what a timeout fault waits for timeout 0

struct Setup
{
    uint8_t requestType, request;
    uint16_t value, index, length;
    bool in() const { return (requestType & LIBUSB_ENDPOINT_IN) != 0; }
    uint8_t type() const { return requestType & typeMask; }
    bool toInterface() const { return (requestType & recipientMask) == recipientInterface; }
};

// The answer of an IN request, or a libusb error.
struct Answer
{
    int error = 0;
    std::vector<uint8_t> bytes;
};

Answer stall()
{
    return Answer{LIBUSB_ERROR_PIPE, {}};
}

Answer standardRequest(const Attachment &a, InterfaceState *intf, const Setup &s)
{
    if (s.request == LIBUSB_REQUEST_GET_STATUS && s.in())
        return Answer{0, {0, 0}};
    if (s.request != LIBUSB_REQUEST_GET_DESCRIPTOR || !s.in())
        return stall();
    const uint8_t type = static_cast<uint8_t>(s.value >> 8), index = s.value & 0xff;
    if (s.toInterface()) {
        if (intf == nullptr || intf->info.interfaceClass != LIBUSB_CLASS_HID)
            return stall();
        if (type == LIBUSB_DT_REPORT)
            return Answer{0, a.descriptors.reports[intf->index]};
        if (type == LIBUSB_DT_HID)
            return Answer{0, a.descriptors.hids[intf->index]};
        return stall();
    }
    if (type == LIBUSB_DT_DEVICE)
        return Answer{0, a.descriptors.device};
    if (type == LIBUSB_DT_CONFIG && index == 0)
        return Answer{0, a.descriptors.config};
    if (type == LIBUSB_DT_STRING && index < a.descriptors.strings.size() &&
        (index == 0 || a.descriptors.strings[index].size() > 2))
        return Answer{0, a.descriptors.strings[index]};
    return stall();
}

Answer classRequest(const DeviceRecord &record, const Setup &s, const uint8_t *data)
{
    const uint8_t reportType = static_cast<uint8_t>(s.value >> 8), reportId = s.value & 0xff;
    switch (s.request) {
    case hidSetReport:
    case hidSetIdle:
    case hidSetProtocol:
        if (s.in())
            return stall();
        return Answer{0, std::vector<uint8_t>(data, data + (data ? s.length : 0))};
    case hidGetReport: {
        if (!s.in() || reportType < 1 || reportType > 3)
            return stall();
        std::vector<uint8_t> reply(s.length, 0);
        auto it = record.featureReplies.find(reportId);
        if (reportType == 3 && it != record.featureReplies.end())
            reply.assign(it->second.begin(), it->second.end());
        else if (!reply.empty())
            reply[0] = reportId;
        return Answer{0, reply};
    }
    case hidGetIdle:
        return s.in() ? Answer{0, {0}} : stall();
    case hidGetProtocol:
        return s.in() ? Answer{0, {1}} : stall();
    default:
        return stall();
    }
}

// A timeout fault: the device never answers, so the host waits for its whole timeout. An
// unplug ends the wait early.
int waitOutTimeout(std::unique_lock<std::mutex> &lock, const Attachment &a, unsigned int ms)
{
    const auto until = Clock::now() + std::chrono::milliseconds(ms ? ms : defaultTimeoutMs);
    bus().changed.wait_until(lock, until, [&] { return !a.present; });
    return a.present ? LIBUSB_ERROR_TIMEOUT : LIBUSB_ERROR_NO_DEVICE;
}

// On a real bus one thread reaps the device's completions in the order they happened, so by the
// time a synchronous request returns, the callbacks of the IN transfers that completed before it
// have run: hidapi has queued every report that reached the host before the request. Modelled
// here: the request waits (at most a second) for the callbacks of the transfers completed before
// it, unless no thread delivers them or the caller is the one that does.
void waitForEarlierCompletions(std::unique_lock<std::mutex> &lock, libusb_context *ctx)
{
    if (ctx == nullptr || ctx->handler == std::this_thread::get_id())
        return;
    const uint64_t before = ctx->completions;
    ctx->events.wait_for(lock, std::chrono::seconds(1), [&] {
        return ctx->finished >= before || (!ctx->handling && ctx->done.empty());
    });
}

} // namespace

extern "C" {

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle *dev_handle, uint8_t request_type,
                                        uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                        unsigned char *data, uint16_t wLength, unsigned int timeout)
{
    const Setup s{request_type, bRequest, wValue, wIndex, wLength};
    std::unique_lock<std::mutex> lock(bus().mutex);
    std::shared_ptr<Attachment> attachment = dev_handle->device->attachment;
    Attachment &a = *attachment;
    if (!a.present)
        return LIBUSB_ERROR_NO_DEVICE;

    Request r{Request::Control};
    r.alongside = a.controlsInProgress++;
    // Answered on every way out, under the bus's lock still (it goes after this).
    struct Answered
    {
        int &inProgress;
        ~Answered() { --inProgress; }
    } answered{a.controlsInProgress};
    r.interface = s.toInterface() ? (wIndex & 0xff) : -1;
    r.bmRequestType = request_type;
    r.bRequest = bRequest;
    r.wValue = wValue;
    r.wIndex = wIndex;
    r.wLength = wLength;
    if (!s.in() && data != nullptr)
        r.data.assign(data, data + wLength);

    InterfaceState *intf = s.toInterface() ? a.findInterface(wIndex & 0xff) : nullptr;
    Answer answer;
    if (s.toInterface() && intf != nullptr && intf->claimedBy != dev_handle && intf->driverBound) {
        // usbfs claims an interface for a request addressed to it, which fails while the OS
        // driver holds it; libusb reports that as an I/O error.
        answer.error = LIBUSB_ERROR_IO;
    } else if (s.type() == typeStandard) {
        answer = standardRequest(a, intf, s);
    } else if (s.type() == typeClass && s.toInterface() && intf != nullptr &&
               intf->info.interfaceClass == LIBUSB_CLASS_HID) {
        const Fault fault = a.record->controlFault;
        if (fault == Fault::Refused)
            answer = stall();
        else if (fault == Fault::Timeout)
            answer.error = waitOutTimeout(lock, a, timeout);
        else
            answer = classRequest(*a.record, s, data);
    } else {
        answer = stall();
    }

    if (answer.error == LIBUSB_ERROR_NO_DEVICE)
        return answer.error;
    if (answer.error != 0) {
        r.result = answer.error;
    } else if (s.in()) {
        const size_t n = std::min<size_t>(wLength, answer.bytes.size());
        if (n > 0)
            std::memcpy(data, answer.bytes.data(), n);
        r.data.assign(answer.bytes.begin(), answer.bytes.begin() + static_cast<long>(n));
        r.result = static_cast<int>(n);
    } else {
        r.result = wLength;
    }
    if (intf != nullptr)
        r.reportsDelivered = intf->delivered;
    const int result = r.result;
    logLocked(a, std::move(r));
    waitForEarlierCompletions(lock, dev_handle->device->context);
    return result;
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle *dev_handle, unsigned char endpoint,
                                          unsigned char *data, int length, int *actual_length,
                                          unsigned int timeout)
{
    int ignored = 0;
    int &transferred = actual_length != nullptr ? *actual_length : ignored;
    transferred = 0;
    Bus &b = bus();
    std::unique_lock<std::mutex> lock(b.mutex);
    std::shared_ptr<Attachment> attachment = dev_handle->device->attachment;
    Attachment &a = *attachment;
    if (!a.present)
        return LIBUSB_ERROR_NO_DEVICE;
    InterfaceState *intf = a.findEndpoint(endpoint);
    if (intf == nullptr || length < 0)
        return LIBUSB_ERROR_IO;
    if (intf->claimedBy != dev_handle && intf->driverBound)
        return LIBUSB_ERROR_IO;
    const int number = intf->info.number;

    if ((endpoint & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_OUT) {
        Request r{Request::InterruptOut};
        r.interface = number;
        if (data != nullptr)
            r.data.assign(data, data + length);
        r.result = length;
        logLocked(a, std::move(r));
        transferred = length;
        return LIBUSB_SUCCESS;
    }

    // A waiting report goes in the endpoint's next interval, as the asynchronous ones do.
    const auto deadline =
        timeout == 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        if (!a.present)
            return LIBUSB_ERROR_NO_DEVICE;
        const auto now = Clock::now();
        if (!intf->fifo.empty() && now >= intf->nextSlot)
            break;
        if (now >= deadline)
            return LIBUSB_ERROR_TIMEOUT;
        b.changed.wait_until(lock,
                             intf->fifo.empty() ? deadline : std::min(deadline, intf->nextSlot));
    }
    const std::vector<uint8_t> report = std::move(intf->fifo.front());
    intf->fifo.pop_front();
    intf->nextSlot = Clock::now() + interruptInterval;
    const size_t n = std::min(static_cast<size_t>(length), report.size());
    if (n > 0)
        std::memcpy(data, report.data(), n);
    transferred = static_cast<int>(n);
    ++b.generation;
    b.changed.notify_all();
    return n < report.size() ? LIBUSB_ERROR_OVERFLOW : LIBUSB_SUCCESS;
}

} // extern "C"

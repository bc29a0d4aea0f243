// The device side's reports: what the pad sends on its interrupt IN endpoints, and the waits on
// what the host has taken and asked for.

#include "virtualpad/bus.h"

namespace vpad {

using namespace detail;

bool sendReport(DeviceId id, int interfaceNumber, std::vector<uint8_t> bytes)
{
    Bus &b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    InterfaceState *intf = currentInterfaceLocked(b, id, interfaceNumber);
    if (intf == nullptr || bytes.size() > inPacketSize)
        return false;
    // A report goes straight to a waiting transfer only when the interval has passed and nothing
    // older is queued; otherwise it would overtake the reports in fifo.
    if (!intf->parked.empty() && intf->fifo.empty() && Clock::now() >= intf->nextSlot) {
        deliverLocked(*intf, bytes);
        return true;
    }
    // The report is dropped here yet counts as sent: neither delivered nor fifo changes, so it
    // gets no number in reportsTaken.
    if (intf->parked.empty() && intf->driverBound)
        return true; // the OS driver reads it
    if (intf->fifo.size() >= deviceFifoSize)
        return false;
    intf->fifo.push_back(std::move(bytes));
    // The host's event handling gives it to the parked transfer when its interval comes.
    if (!intf->parked.empty())
        if (auto f = b.inflight.find(intf->parked.front()); f != b.inflight.end())
            f->second.context->events.notify_all();
    ++b.generation;
    b.changed.notify_all();
    return true;
}

// Waits for queue space, then leaves the real decision to sendReport. The inner block must end
// first, because sendReport takes the same non-recursive mutex. Another sender can fill the space
// in between, and a timeout is not checked here: in both cases sendReport finds the queue full and
// returns false.
bool detail::sendReportWhenRoom(DeviceId id, int interfaceNumber, std::vector<uint8_t> bytes,
                                int timeoutMs)
{
    {
        Bus &b = bus();
        std::unique_lock<std::mutex> lock(b.mutex);
        b.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            InterfaceState *intf = currentInterfaceLocked(b, id, interfaceNumber);
            // A missing interface ends the wait at once, so a pulled device does not cost the
            // whole timeout.
            return intf == nullptr || intf->fifo.size() < deviceFifoSize;
        });
    }
    return sendReport(id, interfaceNumber, std::move(bytes));
}

bool sendPen(DeviceId id, uint16_t x, uint16_t y, uint16_t pressure)
{
    return sendReport(id, 1, penReport(x, y, pressure));
}

bool sendButton(DeviceId id, Button button)
{
    return sendReport(id, 1, buttonReport(button));
}

std::vector<Request> requests(DeviceId id)
{
    Bus &b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    std::shared_ptr<DeviceRecord> record = findLocked(b, id);
    if (!record)
        return {};
    return std::vector<Request>(record->log.begin(), record->log.end());
}

uint64_t requestCount(DeviceId id)
{
    Bus &b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    std::shared_ptr<DeviceRecord> record = findLocked(b, id);
    return record ? record->logged : 0;
}

std::vector<Request> requestsSince(DeviceId id, uint64_t count)
{
    Bus &b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    std::shared_ptr<DeviceRecord> record = findLocked(b, id);
    if (!record || count >= record->logged)
        return {};
    // The check above keeps this unsigned subtraction from wrapping. With 100 logged and 64 still
    // held, count 90 gives the last 10, while count 20 asks for 80 and gets the 64 that remain.
    const uint64_t wanted = std::min<uint64_t>(record->logged - count, record->log.size());
    return std::vector<Request>(record->log.end() - static_cast<long>(wanted), record->log.end());
}

uint64_t reportsTaken(DeviceId id, int interfaceNumber)
{
    Bus &b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    InterfaceState *intf = currentInterfaceLocked(b, id, interfaceNumber);
    // Queued reports already have their numbers: with 7 delivered and 2 queued, the next one is
    // number 9.
    return intf ? intf->delivered + intf->fifo.size() : 0;
}

std::vector<std::vector<uint8_t>> featureReports(DeviceId id)
{
    std::vector<std::vector<uint8_t>> out;
    for (const Request &r : requests(id)) {
        // Host-to-device class request to an interface, SET_REPORT, report type Feature: wValue
        // 0x0306 has type 3 and report ID 6. A negative result means the host got an error, so
        // that data is left out.
        if (r.kind == Request::Control && r.bmRequestType == 0x21 && r.bRequest == 0x09 &&
            (r.wValue >> 8) == 3 && r.result >= 0)
            out.push_back(r.data);
    }
    return out;
}

bool waitForRequest(DeviceId id, std::function<bool(const std::vector<Request> &)> pred,
                    int timeoutMs)
{
    Bus &b = bus();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        uint64_t seen;
        std::vector<Request> log;
        {
            std::lock_guard<std::mutex> lock(b.mutex);
            // The generation is read under the same lock as the log copy. A change made while pred
            // runs unlocked then differs from seen, and the wait below returns at once instead of
            // missing it.
            seen = b.generation;
            if (std::shared_ptr<DeviceRecord> record = findLocked(b, id))
                log.assign(record->log.begin(), record->log.end());
        }
        if (pred(log))
            return true;
        std::unique_lock<std::mutex> lock(b.mutex);
        if (!b.changed.wait_until(lock, deadline, [&] { return b.generation != seen; }))
            return false;
    }
}

bool waitForHostIdle(DeviceId id, int interfaceNumber, int timeoutMs)
{
    Bus &b = bus();
    std::unique_lock<std::mutex> lock(b.mutex);
    return b.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        // Looked up on every wake-up, since the device may go or come back while the wait has
        // released the lock. A missing interface just keeps waiting until the timeout.
        InterfaceState *intf = currentInterfaceLocked(b, id, interfaceNumber);
        return intf != nullptr && intf->fifo.empty() && !intf->parked.empty();
    });
}

} // namespace vpad

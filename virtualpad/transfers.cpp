// Asynchronous transfers and event handling. A submitted IN transfer parks on its endpoint
// until the device sends a report, it times out, is cancelled, or the device goes away; then it
// waits in its context until a thread calls libusb_handle_events*, which calls the callback on
// that thread with no lock held (the callback resubmits and takes the caller's own locks).

#include "virtualpad/bus.h"

#include <algorithm>
#include <cstdlib>
#include <sys/time.h>

using namespace vpad;
using namespace vpad::detail;

namespace {

// libusb_handle_events returns after this long without events; callers loop anyway.
constexpr auto idleWait = std::chrono::milliseconds(500);

void expireLocked(libusb_context *ctx, Clock::time_point now, Clock::time_point *next)
{
    std::vector<libusb_transfer *> expired;
    for (const auto &entry : bus().inflight) {
        const Inflight &f = entry.second;
        if (f.context != ctx || f.parkedOn == nullptr || !f.hasDeadline)
            continue;
        if (f.deadline <= now)
            expired.push_back(entry.first);
        else if (f.deadline < *next)
            *next = f.deadline;
    }
    for (libusb_transfer *transfer : expired) {
        InterfaceState *intf = bus().inflight[transfer].parkedOn;
        intf->parked.erase(std::find(intf->parked.begin(), intf->parked.end(), transfer));
        completeLocked(transfer, LIBUSB_TRANSFER_TIMED_OUT, 0);
    }
}

// The reports whose interval has come go to the context's parked transfers; *next is lowered to
// when the next one may go.
void pollEndpointsLocked(libusb_context *ctx, Clock::time_point now, Clock::time_point *next)
{
    std::vector<InterfaceState *> endpoints;
    for (const auto &entry : bus().inflight) {
        InterfaceState *intf = entry.second.parkedOn;
        if (entry.second.context == ctx && intf != nullptr &&
            std::find(endpoints.begin(), endpoints.end(), intf) == endpoints.end())
            endpoints.push_back(intf);
    }
    for (InterfaceState *intf : endpoints)
        pollLocked(*intf, now, next);
}

// One round of event handling. Only one thread delivers callbacks of a context at a time;
// the others wait for that round to end and return, as libusb's event waiters do.
int handleEvents(libusb_context *ctx, Clock::duration maxWait, int *completed)
{
    Bus &b = bus();
    std::unique_lock<std::mutex> lock(b.mutex);
    if (ctx == nullptr)
        ctx = b.defaultContext;
    if (ctx == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (completed != nullptr && *completed)
        return LIBUSB_SUCCESS;
    const auto until = Clock::now() + maxWait;
    if (ctx->handling) {
        ctx->events.wait_until(lock, until);
        return LIBUSB_SUCCESS;
    }
    Clock::time_point next = until;
    pollEndpointsLocked(ctx, Clock::now(), &next);
    expireLocked(ctx, Clock::now(), &next);
    if (ctx->done.empty()) {
        ctx->events.wait_until(lock, next);
        if (ctx->handling || (completed != nullptr && *completed))
            return LIBUSB_SUCCESS;
        Clock::time_point ignored = until;
        pollEndpointsLocked(ctx, Clock::now(), &ignored);
        expireLocked(ctx, Clock::now(), &ignored);
    }
    ctx->handling = true;
    ctx->handler = std::this_thread::get_id();
    while (!ctx->done.empty()) {
        libusb_transfer *transfer = ctx->done.front();
        ctx->done.pop_front();
        b.inflight.erase(transfer);
        lock.unlock();
        if (transfer->callback != nullptr)
            transfer->callback(transfer);
        if (transfer->flags & LIBUSB_TRANSFER_FREE_TRANSFER)
            libusb_free_transfer(transfer);
        lock.lock();
        ++ctx->finished;
        ctx->events.notify_all();
    }
    ctx->handling = false;
    ctx->handler = std::thread::id();
    ctx->events.notify_all();
    return LIBUSB_SUCCESS;
}

Clock::duration fromTimeval(const struct timeval *tv)
{
    if (tv == nullptr)
        return idleWait;
    return std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
}

} // namespace

extern "C" {

struct libusb_transfer *LIBUSB_CALL libusb_alloc_transfer(int iso_packets)
{
    if (iso_packets < 0)
        return nullptr;
    const size_t size = sizeof(libusb_transfer) +
                        static_cast<size_t>(iso_packets) * sizeof(libusb_iso_packet_descriptor);
    auto *transfer = static_cast<libusb_transfer *>(std::calloc(1, size));
    if (transfer != nullptr)
        transfer->num_iso_packets = iso_packets;
    return transfer;
}

// The buffer stays the caller's unless LIBUSB_TRANSFER_FREE_BUFFER is set.
void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer *transfer)
{
    if (transfer == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(bus().mutex);
        forgetTransferLocked(transfer);
    }
    if ((transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) && transfer->buffer != nullptr)
        std::free(transfer->buffer);
    std::free(transfer);
}

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer *transfer)
{
    if (transfer == nullptr || transfer->dev_handle == nullptr || transfer->length < 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    Bus &b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (b.inflight.count(transfer) != 0)
        return LIBUSB_ERROR_BUSY;
    libusb_device_handle *handle = transfer->dev_handle;
    std::shared_ptr<Attachment> attachment = handle->device->attachment;
    if (!attachment->present)
        return LIBUSB_ERROR_NO_DEVICE;
    if (attachment->record->failSubmits > 0) {
        --attachment->record->failSubmits;
        return LIBUSB_ERROR_IO;
    }
    if (transfer->type != LIBUSB_TRANSFER_TYPE_INTERRUPT)
        return LIBUSB_ERROR_NOT_SUPPORTED;
    InterfaceState *intf = attachment->findEndpoint(transfer->endpoint);
    if (intf == nullptr)
        return LIBUSB_ERROR_IO;
    if (intf->claimedBy != handle && intf->driverBound)
        return LIBUSB_ERROR_IO; // usbfs cannot claim it while the OS driver holds it

    Inflight &f = b.inflight[transfer];
    f.context = handle->device->context;
    f.attachment = attachment;
    transfer->status = LIBUSB_TRANSFER_COMPLETED;
    transfer->actual_length = 0;
    if ((transfer->endpoint & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_OUT) {
        Request r{Request::InterruptOut};
        r.interface = intf->info.number;
        if (transfer->buffer != nullptr)
            r.data.assign(transfer->buffer, transfer->buffer + transfer->length);
        r.result = transfer->length;
        logLocked(*attachment, std::move(r));
        completeLocked(transfer, LIBUSB_TRANSFER_COMPLETED, transfer->length);
        return LIBUSB_SUCCESS;
    }
    f.parkedOn = intf;
    f.hasDeadline = transfer->timeout > 0;
    f.deadline = Clock::now() + std::chrono::milliseconds(transfer->timeout);
    intf->parked.push_back(transfer);
    // A report that waits goes now if the interval allows; else the event handling sends it.
    Clock::time_point next = Clock::time_point::max();
    pollLocked(*intf, Clock::now(), &next);
    if (next != Clock::time_point::max())
        f.context->events.notify_all();
    ++b.generation;
    b.changed.notify_all();
    return LIBUSB_SUCCESS;
}

// Asynchronous: the CANCELLED completion waits for the next libusb_handle_events*, which it
// wakes at once. A transfer that already completed (or was cancelled) gives NOT_FOUND.
int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer *transfer)
{
    if (transfer == nullptr)
        return LIBUSB_ERROR_NOT_FOUND;
    Bus &b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    auto it = b.inflight.find(transfer);
    if (it == b.inflight.end() || it->second.parkedOn == nullptr)
        return LIBUSB_ERROR_NOT_FOUND;
    InterfaceState *intf = it->second.parkedOn;
    intf->parked.erase(std::find(intf->parked.begin(), intf->parked.end(), transfer));
    completeLocked(transfer, LIBUSB_TRANSFER_CANCELLED, 0);
    ++b.generation;
    b.changed.notify_all();
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_handle_events(libusb_context *ctx)
{
    return handleEvents(ctx, idleWait, nullptr);
}

int LIBUSB_CALL libusb_handle_events_completed(libusb_context *ctx, int *completed)
{
    return handleEvents(ctx, idleWait, completed);
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context *ctx, struct timeval *tv)
{
    return handleEvents(ctx, fromTimeval(tv), nullptr);
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context *ctx, struct timeval *tv,
                                                       int *completed)
{
    return handleEvents(ctx, fromTimeval(tv), completed);
}

} // extern "C"

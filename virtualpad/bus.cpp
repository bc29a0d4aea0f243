// The bus and the device side: plugging, unplugging, faults, and what the tests read back. The
// reports the device sends are in reports.cpp.

#include "virtualpad/bus.h"

#include <algorithm>
#include <cstring>

namespace vpad {
namespace detail {

namespace {

// Keeps one process-wide simulated USB bus. A device record outlives unplugging and, while
// plugged, points to a current attachment that holds the state of its interfaces. Public functions
// take the bus mutex and then use the Locked helpers, which expect it to be held already.
// Transfers parked on an interface leave it by delivery of a report, by detaching or by being
// forgotten; the first two queue them on their context's done list. Plugging, unplugging, logging
// and delivery raise the generation and wake whoever waits on the bus.
constexpr size_t logLimit = 65536;
// The journal is shared by all devices while each record has its own log, so a busy device can
// push another's entries out of the journal but not out of its log.
constexpr size_t journalLimit = 4096;

bool samePath(const DeviceLayout &a, const DeviceLayout &b)
{
    return a.busNumber == b.busNumber && a.ports == b.ports;
}

// A device cannot share its port with another one: move it along to the next free port.
void choosePort(Bus &b, DeviceLayout &layout)
{
    if (layout.ports.empty())
        layout.ports = {1};
    for (int tries = 0; tries < 255; ++tries) {
        const bool taken = std::any_of(b.plugged.begin(), b.plugged.end(),
                                       [&](const auto &a) { return samePath(a->layout, layout); });
        if (!taken)
            return;
        // Only the last port number moves, cycling through 1 to 255: 254 becomes 255, and 255 %
        // 255 + 1 gives 1.
        layout.ports.back() = static_cast<uint8_t>(layout.ports.back() % 255 + 1);
    }
}

void attachLocked(Bus &b, const std::shared_ptr<DeviceRecord> &record)
{
    // Must come before the layout is copied and the descriptors are built, since it may change the
    // port in the record itself. The moved port therefore also shows in layoutOf() and is where
    // the next replug starts.
    choosePort(b, record->layout);
    auto attachment = std::make_shared<Attachment>();
    attachment->record = record;
    attachment->layout = record->layout;
    attachment->descriptors = buildDescriptors(record->layout);
    // As a Linux hub driver does: the next address on the bus, wrapping after 127.
    attachment->busAddress = b.nextAddress;
    b.nextAddress = static_cast<uint8_t>(b.nextAddress >= 127 ? 2 : b.nextAddress + 1);
    const size_t count = std::min(record->layout.interfaces.size(), maxInterfaces);
    for (size_t i = 0; i < count; ++i) {
        InterfaceState state;
        state.info = record->layout.interfaces[i];
        state.index = i;
        state.inEndpoint = inEndpointAddress(i);
        // Zero stands for "no OUT endpoint"; findEndpoint() relies on it.
        state.outEndpoint = state.info.interruptOut ? outEndpointAddress(i) : 0;
        state.driverBound = state.info.driverBound;
        attachment->interfaces.push_back(std::move(state));
    }
    record->current = attachment;
    b.plugged.push_back(attachment);
    ++b.generation;
    b.changed.notify_all();
}

void detachLocked(Bus &b, const std::shared_ptr<DeviceRecord> &record)
{
    // Moving the pointer out empties record->current, so a second detach returns early, while the
    // local copy keeps the attachment alive until its transfers are completed.
    std::shared_ptr<Attachment> attachment = std::move(record->current);
    if (!attachment)
        return;
    attachment->present = false;
    b.plugged.erase(std::remove(b.plugged.begin(), b.plugged.end(), attachment), b.plugged.end());
    for (InterfaceState &intf : attachment->interfaces) {
        intf.fifo.clear();
        while (!intf.parked.empty()) {
            libusb_transfer *transfer = intf.parked.front();
            // Taken off the queue here because completeLocked() does not touch the interface's
            // parked list.
            intf.parked.pop_front();
            completeLocked(transfer, LIBUSB_TRANSFER_NO_DEVICE, 0);
        }
    }
    ++b.generation;
    b.changed.notify_all();
}

} // namespace

std::shared_ptr<DeviceRecord> findLocked(Bus &b, DeviceId id)
{
    auto it = b.devices.find(id);
    return it == b.devices.end() ? nullptr : it->second;
}

// The result points into the attachment, so use it only while the bus mutex is held; a detach may
// free it afterwards.
InterfaceState *currentInterfaceLocked(Bus &b, DeviceId id, int number)
{
    std::shared_ptr<DeviceRecord> record = findLocked(b, id);
    if (!record || !record->current)
        return nullptr;
    return record->current->findInterface(number);
}

Bus &bus()
{
    // Never deleted, so threads still running during static destruction can go on using the bus.
    static Bus *instance = new Bus;
    return *instance;
}

InterfaceState *Attachment::findInterface(int number)
{
    for (InterfaceState &intf : interfaces) {
        if (intf.info.number == number)
            return &intf;
    }
    return nullptr;
}

InterfaceState *Attachment::findEndpoint(uint8_t address)
{
    for (InterfaceState &intf : interfaces) {
        if (address != 0 && (intf.inEndpoint == address || intf.outEndpoint == address))
            return &intf;
    }
    return nullptr;
}

void logLocked(Attachment &attachment, Request request)
{
    Bus &b = bus();
    request.thread = std::this_thread::get_id();
    DeviceRecord &record = *attachment.record;
    // The journal gets a copy first because the request is moved into the device's log below.
    b.journal.push_back(JournalEntry{b.nextSeq++, record.id, request});
    if (b.journal.size() > journalLimit)
        b.journal.pop_front();
    // Counts every request, including those later trimmed from the log.
    ++record.logged;
    record.log.push_back(std::move(request));
    if (record.log.size() > logLimit)
        record.log.pop_front();
    ++b.generation;
    b.changed.notify_all();
}

// Queues the transfer for its context but leaves it in inflight; forgetTransferLocked() removes
// it. A transfer that is not in flight is ignored.
void completeLocked(libusb_transfer *transfer, libusb_transfer_status status, int length)
{
    Bus &b = bus();
    auto it = b.inflight.find(transfer);
    if (it == b.inflight.end())
        return;
    transfer->status = status;
    transfer->actual_length = length;
    it->second.parkedOn = nullptr;
    it->second.context->done.push_back(transfer);
    ++it->second.context->completions;
    it->second.context->events.notify_all();
}

// The caller must make sure a transfer is parked, as front() on an empty queue is undefined.
void deliverLocked(InterfaceState &intf, const std::vector<uint8_t> &report)
{
    libusb_transfer *transfer = intf.parked.front();
    intf.parked.pop_front();
    const size_t room = transfer->length > 0 ? static_cast<size_t>(transfer->length) : 0;
    // A report longer than the buffer is cut and flagged: 64 bytes into a 32-byte transfer copies
    // 32 and completes with OVERFLOW and a length of 32.
    const size_t n = std::min(room, report.size());
    if (n > 0)
        std::memcpy(transfer->buffer, report.data(), n);
    ++intf.delivered;
    completeLocked(transfer,
                   n < report.size() ? LIBUSB_TRANSFER_OVERFLOW : LIBUSB_TRANSFER_COMPLETED,
                   static_cast<int>(n));
    intf.nextSlot = Clock::now() + interruptInterval;
    ++bus().generation;
    bus().changed.notify_all();
}

// Delivers at most one report per call. If the interface's slot has not come yet, next is lowered
// to that time but never raised, so one value can collect the earliest deadline over several
// interfaces.
void pollLocked(InterfaceState &intf, Clock::time_point now, Clock::time_point *next)
{
    if (intf.fifo.empty() || intf.parked.empty())
        return;
    if (now < intf.nextSlot) {
        *next = std::min(*next, intf.nextSlot);
        return;
    }
    const std::vector<uint8_t> report = std::move(intf.fifo.front());
    intf.fifo.pop_front();
    deliverLocked(intf, report);
}

void forgetTransferLocked(libusb_transfer *transfer)
{
    Bus &b = bus();
    auto it = b.inflight.find(transfer);
    if (it == b.inflight.end())
        return;
    if (InterfaceState *intf = it->second.parkedOn) {
        intf->parked.erase(std::remove(intf->parked.begin(), intf->parked.end(), transfer),
                           intf->parked.end());
    }
    libusb_context *context = it->second.context;
    const auto waiting = std::remove(context->done.begin(), context->done.end(), transfer);
    // Counts the entries dropped from the done list, so it must run before the erase. A transfer
    // that had not completed adds 0.
    context->finished += uint64_t(context->done.end() - waiting);
    context->done.erase(waiting, context->done.end());
    context->events.notify_all();
    // Comes last because the steps above still read the entry through the iterator.
    b.inflight.erase(it);
}

uint64_t journalEnd()
{
    std::lock_guard<std::mutex> lock(bus().mutex);
    return bus().nextSeq;
}

// The cursor is the first sequence number not yet read: with cursor 5 and nextSeq 7, entries 5 and
// 6 are returned and the cursor becomes 7. A timeout gives an empty result. Entries already
// trimmed from the journal are skipped without notice.
std::vector<JournalEntry> readJournal(uint64_t &cursor, int timeoutMs)
{
    Bus &b = bus();
    std::unique_lock<std::mutex> lock(b.mutex);
    b.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [&] { return b.nextSeq > cursor; });
    std::vector<JournalEntry> out;
    for (const JournalEntry &entry : b.journal) {
        if (entry.seq >= cursor)
            out.push_back(entry);
    }
    cursor = b.nextSeq;
    return out;
}

} // namespace detail

using namespace detail;

DeviceId plug(const DeviceLayout &layout)
{
    Bus &b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    auto record = std::make_shared<DeviceRecord>();
    record->id = b.nextId++;
    record->layout = layout;
    b.devices[record->id] = record;
    attachLocked(b, record);
    return record->id;
}

// The record stays in the device table, so its log and fault settings survive and replug() can
// bring it back.
void unplug(DeviceId id)
{
    Bus &b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (std::shared_ptr<DeviceRecord> record = findLocked(b, id))
        detachLocked(b, record);
}

// Both halves run under one lock, so other callers never see the device missing in between. Parked
// transfers still end with NO_DEVICE, and the device gets a new address and fresh interface state.
// An already unplugged device is simply attached.
void replug(DeviceId id)
{
    Bus &b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (std::shared_ptr<DeviceRecord> record = findLocked(b, id)) {
        detachLocked(b, record);
        attachLocked(b, record);
    }
}

void reset()
{
    Bus &b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    // Detaching before the table is cleared completes the parked transfers, which would otherwise
    // stay in flight.
    for (auto &entry : b.devices)
        detachLocked(b, entry.second);
    b.devices.clear();
    b.journal.clear();
    // Ids start over, so an id kept from before may name a new device. nextSeq is not restarted,
    // which keeps existing journal cursors usable.
    b.nextId = 1;
    b.nextAddress = 2;
    ++b.generation;
    b.changed.notify_all();
}

namespace {

// Does nothing for an unknown id, so the getters below return their initial values. The callback
// runs with the mutex held and must not call a function that locks it again.
template <typename F> void withRecord(DeviceId id, F &&f)
{
    Bus &b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (std::shared_ptr<DeviceRecord> record = findLocked(b, id))
        f(*record);
}

} // namespace

void setOpenRefused(DeviceId id, bool refused)
{
    withRecord(id, [&](DeviceRecord &r) { r.openRefused = refused; });
}

void setControlFault(DeviceId id, Fault fault)
{
    withRecord(id, [&](DeviceRecord &r) { r.controlFault = fault; });
}

void failNextSubmit(DeviceId id)
{
    // A counter rather than a flag, so repeated calls add up.
    withRecord(id, [&](DeviceRecord &r) { ++r.failSubmits; });
}

void setFeatureReply(DeviceId id, uint8_t reportId, std::vector<uint8_t> bytes)
{
    withRecord(id, [&](DeviceRecord &r) { r.featureReplies[reportId] = std::move(bytes); });
}

// False also when the device is unknown or unplugged, or has no such interface.
bool driverBound(DeviceId id, int interfaceNumber)
{
    Bus &b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    InterfaceState *intf = currentInterfaceLocked(b, id, interfaceNumber);
    return intf != nullptr && intf->driverBound;
}

bool claimed(DeviceId id, int interfaceNumber)
{
    Bus &b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    InterfaceState *intf = currentInterfaceLocked(b, id, interfaceNumber);
    return intf != nullptr && intf->claimedBy != nullptr;
}

bool isOpen(DeviceId id)
{
    bool open = false;
    withRecord(id, [&](DeviceRecord &r) { open = r.current && r.current->openHandles > 0; });
    return open;
}

int controlsInProgress(DeviceId id)
{
    int count = 0;
    withRecord(id, [&](DeviceRecord &r) { count = r.current ? r.current->controlsInProgress : 0; });
    return count;
}

bool isPlugged(DeviceId id)
{
    bool present = false;
    withRecord(id, [&](DeviceRecord &r) { present = r.current != nullptr; });
    return present;
}

// Also answers for an unplugged device, and gives the port actually chosen, which may differ from
// the one passed to plug().
std::optional<DeviceLayout> layoutOf(DeviceId id)
{
    std::optional<DeviceLayout> layout;
    withRecord(id, [&](DeviceRecord &r) { layout = r.layout; });
    return layout;
}

// Includes unplugged devices, whose records remain until reset().
std::vector<DeviceId> devices()
{
    Bus &b = bus();
    std::lock_guard<std::mutex> lock(b.mutex);
    std::vector<DeviceId> ids;
    for (const auto &entry : b.devices)
        ids.push_back(entry.first);
    return ids;
}

// Bus 1 with ports 2 and 3 gives "1-2.3:", then the configuration value, a dot and the interface
// number. The interface number is not checked against the layout; an unknown id gives an empty
// string.
std::string hidPath(DeviceId id, int interfaceNumber)
{
    std::string path;
    withRecord(id, [&](DeviceRecord &r) {
        const DeviceLayout &l = r.layout;
        path = std::to_string(l.busNumber) + "-";
        for (size_t i = 0; i < l.ports.size(); ++i)
            path += (i ? "." : "") + std::to_string(l.ports[i]);
        path += ":" + std::to_string(configurationValue) + "." + std::to_string(interfaceNumber);
    });
    return path;
}

} // namespace vpad

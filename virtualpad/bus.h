#pragma once

// The bus model shared by the device side (vpad:: functions) and the host side (the libusb
// entry points). One mutex guards all of it; every function here that takes a
// std::unique_lock or is named ...Locked expects it held.

#include "virtualpad/descriptors.h"
#include "virtualpad/vpad.h"

#include <libusb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vpad::detail {

using Clock = std::chrono::steady_clock;

struct Attachment;

// A device as the tests know it, across plug-ins: its layout, what it received, its faults.
struct DeviceRecord
{
    DeviceId id = 0;
    DeviceLayout layout;
    std::deque<Request> log;
    bool openRefused = false;
    Fault controlFault = Fault::None;
    int failSubmits = 0;
    std::map<uint8_t, std::vector<uint8_t>> featureReplies;
    std::shared_ptr<Attachment> current; // null while unplugged
    uint64_t logged = 0;                 // requests ever logged, also those the log let go
};

struct InterfaceState
{
    Interface info;
    size_t index = 0;                        // position in the configuration
    uint8_t inEndpoint = 0, outEndpoint = 0; // 0: none
    bool driverBound = true;
    libusb_device_handle *claimedBy = nullptr;
    std::deque<std::vector<uint8_t>> fifo; // reports the device waits to send
    std::deque<libusb_transfer *> parked;  // IN transfers waiting for a report
    // The host polls the endpoint once an interval: no report goes out before this time.
    Clock::time_point nextSlot = {};
    uint64_t delivered = 0; // reports handed to the host since plug-in
};

// One stay of a device on the bus, from plug-in to unplug. libusb devices and handles keep it
// alive; once unplugged it never comes back (replug makes a new one).
struct Attachment
{
    std::shared_ptr<DeviceRecord> record;
    DeviceLayout layout;
    Descriptors descriptors;
    std::vector<InterfaceState> interfaces;
    bool present = true;
    int openHandles = 0;
    int controlsInProgress = 0; // control requests the device has taken and not answered yet
    uint8_t busAddress = 0; // the bus address the hub gave it at plug-in, as libusb reports it

    InterfaceState *findInterface(int number);
    InterfaceState *findEndpoint(uint8_t address);
};

// A submitted transfer, from libusb_submit_transfer until its callback is called.
struct Inflight
{
    libusb_context *context = nullptr;
    std::shared_ptr<Attachment> attachment;
    InterfaceState *parkedOn = nullptr; // null once it is completed and waits for delivery
    bool hasDeadline = false;
    Clock::time_point deadline;
};

struct JournalEntry
{
    uint64_t seq = 0;
    DeviceId device = 0;
    Request request;
};

struct Bus
{
    std::mutex mutex;
    std::condition_variable changed; // any log entry or endpoint state change
    std::map<DeviceId, std::shared_ptr<DeviceRecord>> devices;
    std::vector<std::shared_ptr<Attachment>> plugged; // in plug-in order: the device list
    std::unordered_map<libusb_transfer *, Inflight> inflight;
    std::deque<JournalEntry> journal; // the latest requests of every device, for watchers
    uint64_t nextSeq = 1;
    uint64_t generation = 0;
    DeviceId nextId = 1;
    uint8_t nextAddress = 2; // address 1 is the root hub's; each plug-in takes the next one
    libusb_context *defaultContext = nullptr;
};

// Never destroyed, so hidapi threads still running at exit find it intact.
Bus &bus();

// The device of that id, known since the last reset; null if none.
std::shared_ptr<DeviceRecord> findLocked(Bus &b, DeviceId id);
// The interface of the device's current stay on the bus; null while it is unplugged.
InterfaceState *currentInterfaceLocked(Bus &b, DeviceId id, int number);

constexpr size_t deviceFifoSize = 64;
// The endpoints' bInterval (1 ms at full speed): the bus carries at most one report of an
// endpoint per interval, however many wait device-side.
constexpr auto interruptInterval = std::chrono::milliseconds(1);

void logLocked(Attachment &attachment, Request request);
// Ends a transfer: it waits in its context for the next libusb_handle_events*.
void completeLocked(libusb_transfer *transfer, libusb_transfer_status status, int length);
// Gives one report to the first parked IN transfer of the interface, and takes the interface's
// interval slot.
void deliverLocked(InterfaceState &interface, const std::vector<uint8_t> &report);
// Gives the first waiting report to a parked IN transfer when the interval allows; else, where a
// report waits, lowers *next to the time it may go.
void pollLocked(InterfaceState &interface, Clock::time_point now, Clock::time_point *next);
// sendReport, after waiting up to timeoutMs for room device-side while the host is slow to poll:
// a pad holds its next report until the bus takes the one before. The player and the control
// socket's reports wait roomWaitMs.
bool sendReportWhenRoom(DeviceId, int interfaceNumber, std::vector<uint8_t> bytes, int timeoutMs);
constexpr int roomWaitMs = 2000;
// Drops a transfer from every queue without completing it.
void forgetTransferLocked(libusb_transfer *transfer);

// The cursor from which readJournal returns only requests logged from now on.
uint64_t journalEnd();
// Requests logged since cursor, waiting up to timeoutMs for the first; advances cursor.
std::vector<JournalEntry> readJournal(uint64_t &cursor, int timeoutMs);

} // namespace vpad::detail

struct libusb_context
{
    std::deque<libusb_transfer *> done; // completed, callback not yet called
    bool handling = false;              // a thread is delivering callbacks
    std::thread::id handler;            // that thread
    std::condition_variable events;
    int users = 1;
    // Transfers ever completed into `done`, and those of them whose callback has returned (or
    // that were freed unseen): a synchronous transfer waits for the completions before its own.
    uint64_t completions = 0, finished = 0;
};

struct libusb_device
{
    libusb_context *context = nullptr;
    std::shared_ptr<vpad::detail::Attachment> attachment;
    int refs = 1;
};

struct libusb_device_handle
{
    libusb_device *device = nullptr;
};

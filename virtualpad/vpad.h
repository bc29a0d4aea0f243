#pragma once

// The virtual pad: a simulated USB bus beneath the real hidapi-libusb. The library that carries
// this header also defines the libusb-1.0 functions hidapi calls, so hidapi talks to the devices
// plugged here instead of real hardware.
//
// Every function is thread-safe. None of them runs a libusb transfer callback: those run only
// inside libusb_handle_events* on the thread that calls it (hidapi's read thread).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vpad {

// Button reports: 02 80 "CL" / "OK" / "CNCL", zero-filled to the pen report length.
enum class Button { Clear, Confirm, Cancel };

// How the device answers class control requests (SET_REPORT, GET_REPORT, ...): normally, with
// a stall (LIBUSB_ERROR_PIPE), or not at all (LIBUSB_ERROR_TIMEOUT after the host's timeout).
enum class Fault { None, Refused, Timeout };

struct Interface
{
    uint8_t number;
    uint8_t interfaceClass = 3; // 3 is HID
    bool driverBound = true;    // the OS driver takes the interface when it is plugged in
    std::vector<uint8_t> reportDescriptor = {}; // empty: a small vendor-defined descriptor
    bool interruptOut = false; // an interrupt OUT endpoint too (hid_write then uses it)
};

struct DeviceLayout
{
    uint16_t vendorId, productId;
    uint8_t busNumber = 1;
    std::vector<uint8_t> ports{4};          // port path from the root hub; never empty
    std::vector<Interface> interfaces = {}; // in descriptor order
    std::string manufacturer = {}, product = {}, serial = {};

    // The pad: build-constant ids, HID interfaces 0 and 1 each with an interrupt IN endpoint;
    // interface 1 carries the pen reports (ID 2) and the feature report ID 6.
    static DeviceLayout pad();
    // Layouts by name, as the control socket's `plug` takes them: pad, no-if1, if1-first,
    // vendor-if0, vendor-if2, unbound, other. Empty when the name is unknown.
    static std::optional<DeviceLayout> named(const std::string &name);
    static std::vector<std::string> names();
};

// What the device received from the host, in order. Host-side calls on a handle of a device
// that has since been unplugged (release, attach, close) are still recorded, so a test sees the
// host clean up.
struct Request
{
    enum Kind {
        Opened,
        Closed,
        DriverDetached,
        DriverAttached,
        Claimed,
        Released,
        Control,
        InterruptOut,
        OpenRefused
    } kind;
    int interface = -1;
    uint8_t bmRequestType = 0, bRequest = 0;
    uint16_t wValue = 0, wIndex = 0, wLength = 0;
    std::vector<uint8_t> data = {}; // OUT: what the host sent; IN: what the device answered
    std::thread::id thread = {};    // the host thread that made the call
    int result = 0;                 // the libusb result the host got
    // A control request addressed to an interface: how many input reports that interface had
    // handed to the host (completed IN transfers) when the device took the request. Reports
    // numbered from that count on reached the host after it (see reportsTaken).
    uint64_t reportsDelivered = 0;
    // Control: how many other control requests the device had taken and not answered yet when
    // this one came (a request waits while a timeout fault is set). 0 while the host sends them
    // one at a time.
    int alongside = 0;
};

using DeviceId = int;

// Plugs a device in. Its OS drivers bind at once. When another plugged device already sits on
// the same bus and port path, the last port number is raised until the path is free.
DeviceId plug(const DeviceLayout &layout = DeviceLayout::pad());
// Pulls the device out: a pending IN transfer completes with LIBUSB_TRANSFER_NO_DEVICE, reports
// queued device-side are lost, and every open handle answers LIBUSB_ERROR_NO_DEVICE from then on.
void unplug(DeviceId);
// Unplugs (if plugged) and plugs the same device back on the same port, drivers bound again.
// Handles opened before stay dead, as on a real bus.
void replug(DeviceId);
// Removes every device, log and fault; device ids start again at 1.
void reset();

// The device sends an input report on the interface's interrupt IN endpoint. It completes the
// pending IN transfer, or waits device-side (up to 64 reports) until the host submits one.
// While the OS driver is bound the driver consumes it. False when the device is not plugged,
// has no such interface, the report is longer than the endpoint's packet size, or the
// device-side queue is full.
bool sendReport(DeviceId, int interfaceNumber, std::vector<uint8_t> bytes);
// ID-2 report on interface 1: 02 00 xlo xhi ylo yhi plo phi 00 00 (10 bytes).
bool sendPen(DeviceId, uint16_t x, uint16_t y, uint16_t pressure);
bool sendButton(DeviceId, Button);
// Sends the reports of a stroke file (see README.md) at the given rate, blocking until the last
// one is sent. False when the file cannot be read or a report could not be sent.
bool playStrokes(DeviceId, const std::string &path, double reportsPerSecond = 200);

std::vector<Request> requests(DeviceId);
// How many requests the device has received since the last reset (the log keeps only the latest),
// and those after the first `count` of them that the log still holds.
uint64_t requestCount(DeviceId);
std::vector<Request> requestsSince(DeviceId, uint64_t count);
// The number the next report sent on the interface gets: the interface numbers the reports it
// takes on their way to the host from 0 at plug-in, in the order it hands them over (a report
// the OS driver consumes or a full device-side queue refuses gets none). A report numbered n
// reached the host before a request whose reportsDelivered is above n, and after it otherwise.
uint64_t reportsTaken(DeviceId, int interfaceNumber);
// Data of each SET_REPORT (Feature) the device accepted, report ID first.
std::vector<std::vector<uint8_t>> featureReports(DeviceId);
// Waits until pred(requests(id)) holds; pred runs on the calling thread without any lock held.
bool waitForRequest(DeviceId, std::function<bool(const std::vector<Request> &)> pred,
                    int timeoutMs);
// Waits until the host has an IN transfer pending on the interface and no report waits
// device-side: every report sent so far has reached the host.
bool waitForHostIdle(DeviceId, int interfaceNumber, int timeoutMs);

void setOpenRefused(DeviceId, bool);
void setControlFault(DeviceId, Fault);
void failNextSubmit(DeviceId);
// What GET_REPORT (Feature) with this report ID answers; by default the ID and zeros.
void setFeatureReply(DeviceId, uint8_t reportId, std::vector<uint8_t> bytes);

bool driverBound(DeviceId, int interfaceNumber);
bool claimed(DeviceId, int interfaceNumber);
bool isOpen(DeviceId);
// How many control requests the device has taken and not answered yet.
int controlsInProgress(DeviceId);
bool isPlugged(DeviceId);
std::optional<DeviceLayout> layoutOf(DeviceId);
// Every device known since the last reset, plugged or not, in plug order.
std::vector<DeviceId> devices();
// Hidapi's path of the interface, e.g. "1-4:1.1"; empty when the device is unknown.
std::string hidPath(DeviceId, int interfaceNumber);

std::vector<uint8_t> penReport(uint16_t x, uint16_t y, uint16_t pressure);
std::vector<uint8_t> buttonReport(Button);

} // namespace vpad

// The libusb-1.0 stand-in called directly: descriptors, Linux driver semantics, asynchronous
// transfers and the answers after an unplug.

#include "tests/common/hex.h"
#include "virtualpad/vpad.h"

#include <libusb.h>

#include <QtTest>

#include <QTemporaryDir>

#include <atomic>
#include <future>
#include <thread>

using vpad::DeviceLayout;
using vpad::Request;

// Calls the libusb functions of the virtual bus directly and checks their results against
// descriptor contents, Linux driver rules, transfer completion and unplug behaviour. A slot plugs
// a device first and then builds a Session, since the session's device list is fetched once, at
// construction. InTransfer wraps one asynchronous read and records what its callback saw; the
// callback runs when a thread handles events, so tests pump events before they look at the result.
// Driver rules are written as short scripts in the data rows, which step() turns into libusb
// calls.
Q_DECLARE_METATYPE(vpad::Fault)

namespace {

// Turns a result into the text used in the data rows. Values without a name fall through as
// numbers, so the 1 that libusb_kernel_driver_active returns for a bound driver reads "1".
QString errorName(int code)
{
    switch (code) {
    case LIBUSB_SUCCESS:
        return "0";
    case LIBUSB_ERROR_IO:
        return "IO";
    case LIBUSB_ERROR_INVALID_PARAM:
        return "INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS:
        return "ACCESS";
    case LIBUSB_ERROR_NO_DEVICE:
        return "NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND:
        return "NOT_FOUND";
    case LIBUSB_ERROR_BUSY:
        return "BUSY";
    case LIBUSB_ERROR_TIMEOUT:
        return "TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW:
        return "OVERFLOW";
    case LIBUSB_ERROR_PIPE:
        return "PIPE";
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return "NOT_SUPPORTED";
    default:
        return QString::number(code);
    }
}

// One context, the device list, and handles opened on the first listed device.
struct Session
{
    libusb_context *ctx = nullptr;
    libusb_device **list = nullptr;
    ssize_t count = 0;
    // Owned by the session: what open() adds here is closed by the destructor, also when a failed
    // check leaves the slot early.
    std::vector<libusb_device_handle *> handles;

    Session()
    {
        libusb_init(&ctx);
        // The list is a snapshot. A device plugged in later is not in it, and one unplugged later
        // keeps its entry.
        count = libusb_get_device_list(ctx, &list);
    }
    ~Session()
    {
        // Handles go first, then the list, with 1 to drop the device references too, and the
        // context last, because the others depend on it.
        for (libusb_device_handle *h : handles)
            libusb_close(h);
        libusb_free_device_list(list, 1);
        libusb_exit(ctx);
    }
    // Returns null when the index is past the list or the open fails. Each successful call gives a
    // separate handle, so two calls with the same index act as two users of one device.
    libusb_device_handle *open(int index = 0)
    {
        libusb_device_handle *h = nullptr;
        if (index < count && libusb_open(list[index], &h) == 0)
            handles.push_back(h);
        return h;
    }
    void close(libusb_device_handle *h)
    {
        // Forgotten before it is closed, or the destructor would close the same handle a second
        // time.
        handles.erase(std::remove(handles.begin(), handles.end(), h), handles.end());
        libusb_close(h);
    }
};

// An interrupt IN transfer whose callback records what it saw.
struct InTransfer
{
    // The argument counts isochronous packets; an interrupt transfer has none.
    libusb_transfer *t = libusb_alloc_transfer(0);
    unsigned char buffer[64] = {};
    // Atomic because the callback may run on another thread than the one that looks at the result.
    std::atomic<int> calls{0};
    libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
    std::thread::id thread;
    QByteArray data;

    InTransfer(libusb_device_handle *h, unsigned char endpoint, unsigned int timeout = 0)
    {
        // The transfer keeps pointers to this object and its buffer, so the object must stay where
        // it is until the callback has run. A timeout of 0 means no limit.
        libusb_fill_interrupt_transfer(t, h, endpoint, buffer, sizeof buffer, &callback, this,
                                       timeout);
    }
    // libusb does not allow an active transfer to be freed, so a submitted one has to complete or
    // be cancelled, and its callback run, before this.
    ~InTransfer() { libusb_free_transfer(t); }
    static void LIBUSB_CALL callback(libusb_transfer *t)
    {
        auto *self = static_cast<InTransfer *>(t->user_data);
        self->status = t->status;
        self->thread = std::this_thread::get_id();
        // Copies just the bytes that arrived, so the record does not change when the buffer is
        // used again.
        self->data = QByteArray(reinterpret_cast<char *>(t->buffer), t->actual_length);
        // Counted last: a thread that sees the new count also sees the status, thread and data
        // written before it.
        ++self->calls;
    }
    // Handles events until the callback ran; false if it never does.
    bool waitForCallback(libusb_context *ctx)
    {
        // Gives up after 100 rounds of event handling. Comparing with exactly 1 also fails a
        // transfer whose callback ran twice.
        for (int i = 0; i < 100 && calls == 0; ++i)
            libusb_handle_events_completed(ctx, nullptr);
        return calls == 1;
    }
};

// Runs one scripted operation and returns the raw libusb code. "active@0" asks about interface 0;
// without the @ part the interface is 1.
int step(Session &s, libusb_device_handle *h, libusb_device_handle *other, const QString &op)
{
    const QStringList parts = op.split('@');
    const int iface = parts.size() > 1 ? parts[1].toInt() : 1;
    const QString name = parts[0];
    if (name == "active")
        return libusb_kernel_driver_active(h, iface);
    if (name == "detach")
        return libusb_detach_kernel_driver(h, iface);
    if (name == "attach")
        return libusb_attach_kernel_driver(h, iface);
    if (name == "claim")
        return libusb_claim_interface(h, iface);
    if (name == "release")
        return libusb_release_interface(h, iface);
    if (name == "claim-other")
        return libusb_claim_interface(other, iface);
    if (name == "submit") {
        // Endpoint 0x82 is IN endpoint 2, on interface 1. An accepted transfer is cancelled and
        // its callback awaited before the return, because the destructor frees it.
        InTransfer in(h, 0x82);
        const int r = libusb_submit_transfer(in.t);
        if (r == 0) {
            libusb_cancel_transfer(in.t);
            in.waitForCallback(s.ctx);
        }
        return r;
    }
    // Aborts the test program, so no return value is needed after it.
    qFatal("unknown step %s", qPrintable(op));
}

} // namespace

class VpadLibusb : public QObject
{
    Q_OBJECT

private slots:
    void init() { vpad::reset(); }
    void cleanup() { vpad::reset(); }

    void configDescriptor_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("interfaces"); // "number:class" in descriptor order
        // Class 3 is HID and 255 vendor-specific, so "0:255 1:3" means that only interface 1
        // speaks HID.
        QTest::addRow("pad") << "pad"
                             << "0:3 1:3";
        QTest::addRow("interface 1 first") << "if1-first"
                                           << "1:3 0:3";
        QTest::addRow("vendor interface 0") << "vendor-if0"
                                            << "0:255 1:3";
    }

    // The parsed configuration and the wire bytes agree; every HID interface announces the
    // length of the report descriptor that GET_DESCRIPTOR then returns.
    void configDescriptor()
    {
        QFETCH(QString, layout);
        QFETCH(QString, interfaces);
        // The optional is dereferenced unchecked, so the rows may use only names that
        // DeviceLayout::named knows.
        vpad::plug(*DeviceLayout::named(layout.toStdString()));
        Session s;
        QCOMPARE(s.count, ssize_t(1));
        libusb_device_descriptor dd;
        QCOMPARE(libusb_get_device_descriptor(s.list[0], &dd), 0);
        QCOMPARE(dd.idVendor, DeviceLayout::pad().vendorId);
        QCOMPARE(dd.idProduct, DeviceLayout::pad().productId);
        QCOMPARE(dd.bNumConfigurations, uint8_t(1));

        libusb_config_descriptor *config = nullptr;
        QCOMPARE(libusb_get_active_config_descriptor(s.list[0], &config), 0);
        QStringList got;
        libusb_device_handle *h = s.open();
        QVERIFY(h);
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            QCOMPARE(config->interface[i].num_altsetting, 1);
            const libusb_interface_descriptor &alt = config->interface[i].altsetting[0];
            got << QString("%1:%2").arg(alt.bInterfaceNumber).arg(alt.bInterfaceClass);
            QVERIFY(alt.bNumEndpoints >= 1);
            // Bit 0x80 of the address marks an IN endpoint; the low two bits of the attributes
            // give the transfer type.
            QCOMPARE(alt.endpoint[0].bEndpointAddress & 0x80, 0x80);
            QCOMPARE(alt.endpoint[0].bmAttributes & 3, int(LIBUSB_TRANSFER_TYPE_INTERRUPT));
            QCOMPARE(alt.endpoint[0].wMaxPacketSize, uint16_t(64));
            // A vendor interface has no HID descriptor, so there are no extra bytes and no report
            // descriptor to fetch.
            if (alt.bInterfaceClass != LIBUSB_CLASS_HID) {
                QCOMPARE(alt.extra_length, 0);
                continue;
            }
            // The HID descriptor is 9 bytes long when it lists a single class descriptor, here the
            // report descriptor.
            QCOMPARE(alt.extra_length, 9);
            QCOMPARE(alt.extra[1], uint8_t(LIBUSB_DT_HID));
            QCOMPARE(alt.extra[6], uint8_t(LIBUSB_DT_REPORT));
            // Little-endian length from bytes 7 and 8; the shift binds tighter than the OR. Bytes
            // 34 01 would give 0x0134, or 308.
            const int length = alt.extra[7] | alt.extra[8] << 8;
            // The bound driver has to go before the claim can succeed.
            QCOMPARE(libusb_detach_kernel_driver(h, alt.bInterfaceNumber), 0);
            QCOMPARE(libusb_claim_interface(h, alt.bInterfaceNumber), 0);
            unsigned char report[4096];
            // Request type 0x81 is a standard read addressed to the interface. The buffer is far
            // larger than needed, so the result shows the descriptor's real length and not a cut.
            QCOMPARE(libusb_control_transfer(h, 0x81, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                             LIBUSB_DT_REPORT << 8, alt.bInterfaceNumber, report,
                                             sizeof report, 1000),
                     length);
            QCOMPARE(report[length - 1], uint8_t(0xc0)); // End Collection
        }
        QCOMPARE(got.join(' '), interfaces);

        unsigned char wire[512];
        // The same configuration as raw bytes, read from the device. Byte 4 of it is the interface
        // count, and its full length is wTotalLength.
        const int n = libusb_control_transfer(h, 0x80, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                              LIBUSB_DT_CONFIG << 8, 0, wire, sizeof wire, 1000);
        QCOMPARE(n, int(config->wTotalLength));
        QCOMPARE(wire[4], config->bNumInterfaces);
        libusb_free_config_descriptor(config);
        // Configurations are looked up by index from 0, so with a single one index 1 does not
        // exist.
        QCOMPARE(libusb_get_config_descriptor(s.list[0], 1, &config), int(LIBUSB_ERROR_NOT_FOUND));
    }

    void stringDescriptors_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("expected");
        // Index 0 holds the language list: length 4, type 3, then 0x0409 in little-endian.
        QTest::addRow("languages") << 0 << 255 << "04 03 09 04";
        // Length 0x10 is 16: two header bytes plus seven UTF-16 characters of two bytes each.
        QTest::addRow("product") << 2 << 255 << "10 03 50 00 41 00 44 00 58 00 20 00 34 00 32 00";
        // Only 4 bytes come back, but the first still announces the full 10: two header bytes and
        // four characters.
        QTest::addRow("cut to wLength") << 1 << 4 << "0a 03 54 00";
        // The device answers an unknown index with a stall, which libusb reports as PIPE.
        QTest::addRow("no such string") << 9 << 255 << "PIPE";
    }

    void stringDescriptors()
    {
        QFETCH(int, index);
        QFETCH(int, length);
        QFETCH(QString, expected);
        vpad::plug();
        Session s;
        libusb_device_handle *h = s.open();
        QVERIFY(h);
        unsigned char buf[255];
        const int n =
            libusb_get_string_descriptor(h, static_cast<uint8_t>(index), 0x0409, buf, length);
        // A failure becomes its name and a success its bytes in hex, so one column can hold either
        // outcome.
        QCOMPARE(n < 0 ? errorName(n) : toHex(QByteArray(reinterpret_cast<char *>(buf), n)),
                 expected);
    }

    void portNumbers()
    {
        DeviceLayout layout = DeviceLayout::pad();
        layout.busNumber = 2;
        layout.ports = {1, 2, 3};
        vpad::plug(layout);
        Session s;
        uint8_t ports[8];
        QCOMPARE(libusb_get_bus_number(s.list[0]), uint8_t(2));
        QCOMPARE(libusb_get_port_numbers(s.list[0], ports, 8), 3);
        QCOMPARE(ports[2], uint8_t(3));
        // Three port numbers do not fit into room for two, which is an error and not a shortened
        // list.
        QCOMPARE(libusb_get_port_numbers(s.list[0], ports, 2), int(LIBUSB_ERROR_OVERFLOW));
    }

    void eachPlugInGetsTheNextAddress()
    {
        const vpad::DeviceId pad = vpad::plug();
        uint8_t first = 0;
        {
            // This session ends before the replug; the new address needs a second one with a
            // freshly fetched list.
            Session s;
            first = libusb_get_device_address(s.list[0]);
        }
        QCOMPARE(first, uint8_t(2)); // 1 is the root hub's
        vpad::replug(pad);
        Session s;
        QCOMPARE(libusb_get_device_address(s.list[0]), uint8_t(3));
    }

    void driverSemantics_data()
    {
        QTest::addColumn<QString>("steps"); // op[@interface]:expected ...
        // A bound driver blocks the claim, and without a claim a transfer on the interface's
        // endpoint fails with IO.
        QTest::addRow("bound at plug-in") << "active:1 claim:BUSY submit:IO active@0:1";
        QTest::addRow("detach twice") << "detach:0 active:0 detach:NOT_FOUND";
        // Claiming again from the handle that already holds the interface is harmless, unlike a
        // claim from another handle in the next row.
        QTest::addRow("claim, twice from one handle") << "detach:0 claim:0 claim:0 release:0";
        QTest::addRow("claimed by another handle") << "detach:0 claim:0 claim-other:BUSY";
        // The driver can come back only after the release, so a close has to release first and
        // attach second.
        QTest::addRow("attach while claimed") << "detach:0 claim:0 attach:BUSY release:0 attach:0";
        QTest::addRow("attach while bound") << "attach:BUSY";
        QTest::addRow("release twice") << "detach:0 claim:0 release:0 release:NOT_FOUND";
        QTest::addRow("release unclaimed") << "release:NOT_FOUND";
        QTest::addRow("no such interface")
            << "active@7:NOT_FOUND detach@7:NOT_FOUND claim@7:NOT_FOUND attach@7:NOT_FOUND";
        QTest::addRow("submit after claim") << "detach:0 claim:0 submit:0";
        // Once the device has gone, new work gets NO_DEVICE, but release and attach still return
        // 0, so cleaning up a dead handle reports no error.
        QTest::addRow("after unplug")
            << "detach:0 claim:0 unplug active:NO_DEVICE detach@0:NO_DEVICE claim@0:NO_DEVICE "
               "submit:NO_DEVICE release:0 attach:0";
    }

    void driverSemantics()
    {
        QFETCH(QString, steps);
        const vpad::DeviceId id = vpad::plug();
        Session s;
        libusb_device_handle *h = s.open();
        // A second handle on the same device, there for the claim-other step.
        libusb_device_handle *other = s.open();
        QVERIFY(h && other);
        QStringList got, expected;
        for (const QString &item : steps.split(' ')) {
            // An event and not a libusb call: it has no result, so it goes into neither list.
            if (item == "unplug") {
                vpad::unplug(id);
                continue;
            }
            // Splits "active@0:1" into the operation "active@0" and, by what remains, the expected
            // "1". The actual result is joined on in the same form, so the two lists compare as
            // text.
            const QString op = item.section(':', 0, 0);
            expected << item;
            got << op + ":" + errorName(step(s, h, other, op));
        }
        QCOMPARE(got, expected);
    }

    // After an unplug the device is gone from the list and cannot be opened again.
    void unpluggedDevice()
    {
        const vpad::DeviceId id = vpad::plug();
        Session s;
        libusb_device_handle *h = s.open();
        QVERIFY(h);
        vpad::unplug(id);
        // Starts as a non-null value that is never dereferenced, so the check for null below
        // proves that the failed open cleared it.
        libusb_device_handle *again = reinterpret_cast<libusb_device_handle *>(&s);
        QCOMPARE(libusb_open(s.list[0], &again), int(LIBUSB_ERROR_NO_DEVICE));
        QCOMPARE(again, nullptr);
        unsigned char buf[16];
        QCOMPARE(libusb_control_transfer(h, 0x80, 6, 0x0100, 0, buf, sizeof buf, 1000),
                 int(LIBUSB_ERROR_NO_DEVICE));
        int done = -1;
        QCOMPARE(libusb_interrupt_transfer(h, 0x82, buf, sizeof buf, &done, 100),
                 int(LIBUSB_ERROR_NO_DEVICE));
        libusb_device **list = nullptr;
        // A new list is empty, while the session's older list still holds the device and could be
        // used for the open above.
        QCOMPARE(libusb_get_device_list(s.ctx, &list), ssize_t(0));
        libusb_free_device_list(list, 1);
        // Closed through the session so that its destructor does not close it again. The device's
        // log can still be read after the unplug and ends with this close.
        s.close(h);
        QVERIFY(!vpad::isOpen(id));
        QCOMPARE(vpad::requests(id).back().kind, Request::Closed);
    }

    // Cancel is asynchronous: the CANCELLED callback runs only inside handle_events, on the
    // thread calling it; a second cancel, or one after completion, finds nothing.
    void cancel()
    {
        // This layout has no driver bound, so the claim works without a detach.
        vpad::plug(*DeviceLayout::named("unbound"));
        Session s;
        libusb_device_handle *h = s.open();
        QCOMPARE(libusb_claim_interface(h, 1), 0);
        InTransfer in(h, 0x82);
        QCOMPARE(libusb_submit_transfer(in.t), 0);
        // The same transfer cannot be submitted again while it is still in flight.
        QCOMPARE(libusb_submit_transfer(in.t), int(LIBUSB_ERROR_BUSY));
        QCOMPARE(libusb_cancel_transfer(in.t), 0);
        QCOMPARE(libusb_cancel_transfer(in.t), int(LIBUSB_ERROR_NOT_FOUND));
        // Neither cancel ran the callback, since no events have been handled yet.
        QCOMPARE(in.calls.load(), 0);
        QVERIFY(in.waitForCallback(s.ctx));
        QCOMPARE(in.status, LIBUSB_TRANSFER_CANCELLED);
        QCOMPARE(in.thread, std::this_thread::get_id());
        QCOMPARE(libusb_cancel_transfer(in.t), int(LIBUSB_ERROR_NOT_FOUND));
        QCOMPARE(libusb_submit_transfer(in.t), 0); // free to go again
        QCOMPARE(libusb_cancel_transfer(in.t), 0);
        // waitForCallback expects a count of exactly 1. Clearing it here loses nothing, because
        // the second callback cannot run before this thread handles events.
        in.calls = 0;
        QVERIFY(in.waitForCallback(s.ctx));
    }

    void completions_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("data");
        QTest::addRow("report") << "report" << int(LIBUSB_TRANSFER_COMPLETED) << "02 00 01 02";
        QTest::addRow("report queued before submit")
            << "queued" << int(LIBUSB_TRANSFER_COMPLETED) << "02 00 01 02";
        QTest::addRow("timeout") << "timeout" << int(LIBUSB_TRANSFER_TIMED_OUT) << "";
        QTest::addRow("unplug") << "unplug" << int(LIBUSB_TRANSFER_NO_DEVICE) << "";
    }

    // How a parked IN transfer ends; the callback runs on the thread handling events, never on
    // the thread that caused the completion.
    void completions()
    {
        QFETCH(QString, event);
        QFETCH(int, status);
        QFETCH(QString, data);
        const vpad::DeviceId id = vpad::plug(*DeviceLayout::named("unbound"));
        Session s;
        libusb_device_handle *h = s.open();
        QCOMPARE(libusb_claim_interface(h, 1), 0);
        // Sent before the transfer exists, so it waits in the device and the submit has to pick it
        // up.
        if (event == "queued")
            QVERIFY(vpad::sendReport(id, 1, hexVector("02 00 01 02")));
        InTransfer in(h, 0x82, event == "timeout" ? 20 : 0);
        QCOMPARE(libusb_submit_transfer(in.t), 0);
        // Stands in for the device's own thread. In the queued and timeout rows it does nothing,
        // as the completion comes from elsewhere.
        std::thread device([&] {
            if (event == "report")
                vpad::sendReport(id, 1, hexVector("02 00 01 02"));
            if (event == "unplug")
                vpad::unplug(id);
        });
        device.join();
        // The device thread has finished, yet the callback has not run: a completion is only noted
        // until someone handles events.
        QCOMPARE(in.calls.load(), 0);
        QVERIFY(in.waitForCallback(s.ctx));
        QCOMPARE(int(in.status), status);
        QCOMPARE(toHex(in.data), data);
        QCOMPARE(in.thread, std::this_thread::get_id());
        QCOMPARE(libusb_cancel_transfer(in.t), int(LIBUSB_ERROR_NOT_FOUND));
    }

    // Another thread handling events is woken by a completion and delivers it.
    void eventThread()
    {
        const vpad::DeviceId id = vpad::plug(*DeviceLayout::named("unbound"));
        Session s;
        libusb_device_handle *h = s.open();
        QCOMPARE(libusb_claim_interface(h, 1), 0);
        InTransfer in(h, 0x82);
        QCOMPARE(libusb_submit_transfer(in.t), 0);
        std::atomic<int> finished{0};
        std::thread events([&] {
            for (int i = 0; i < 100 && in.calls == 0; ++i)
                libusb_handle_events(s.ctx);
            finished = 1;
        });
        // Read before the join, because a joined thread no longer has an ID to compare with.
        const std::thread::id eventsId = events.get_id();
        // May come before or after the other thread starts handling events; the completion waits
        // for it either way.
        QVERIFY(vpad::sendReport(id, 1, hexVector("02 00 05")));
        events.join();
        QCOMPARE(in.calls.load(), 1);
        QCOMPARE(in.thread, eventsId);
        QCOMPARE(toHex(in.data), QString("02 00 05"));
    }

    void deviceSide_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<int>("interface");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("accepted");
        // The device's queue takes 64 reports, so the last 6 of 70 are turned away.
        QTest::addRow("queued while nobody reads") << "unbound" << 1 << 10 << 70 << 64;
        // A bound driver reads the reports as they come, so the queue never fills and the 70 are
        // accepted.
        QTest::addRow("OS driver reads them") << "pad" << 1 << 10 << 70 << 70;
        // One byte more than the 64-byte packet is refused outright, not split; the next row shows
        // that 64 passes.
        QTest::addRow("longer than a packet") << "unbound" << 1 << 65 << 1 << 0;
        QTest::addRow("a full packet") << "unbound" << 1 << 64 << 1 << 1;
        QTest::addRow("no such interface") << "unbound" << 3 << 10 << 1 << 0;
    }

    // What sendReport accepts with no IN transfer pending.
    void deviceSide()
    {
        QFETCH(QString, layout);
        QFETCH(int, interface);
        QFETCH(int, length);
        QFETCH(int, count);
        QFETCH(int, accepted);
        const vpad::DeviceId id = vpad::plug(*DeviceLayout::named(layout.toStdString()));
        int n = 0;
        for (int i = 0; i < count; ++i)
            n += vpad::sendReport(id, interface, std::vector<uint8_t>(length, 2)) ? 1 : 0;
        QCOMPARE(n, accepted);

        // Only the queued reports reach the host once it reads.
        Session s;
        libusb_device_handle *h = s.open();
        if (layout == "pad")
            QCOMPARE(libusb_detach_kernel_driver(h, 1), 0);
        QCOMPARE(libusb_claim_interface(h, 1), 0);
        unsigned char buf[64];
        int got = 0, transferred = 0;
        // Reads until the first 10 ms without a report, which means that the queue is empty.
        while (libusb_interrupt_transfer(h, 0x82, buf, sizeof buf, &transferred, 10) == 0)
            ++got;
        // Reports the driver took are gone and do not reach a host that claims later. With
        // "unbound" on interface 1, the reports accepted are the ones read.
        QCOMPARE(got, layout == "pad" || interface != 1 ? 0 : accepted);
        QVERIFY(!vpad::sendReport(id + 1000, 1, {2})); // unknown device
    }

    // A full-speed bus polls an interrupt endpoint once a bInterval (1 ms): reports that wait
    // device-side reach the host one a millisecond, in order, however fast they were sent.
    void reportsGoOneAnInterval()
    {
        const vpad::DeviceId id = vpad::plug();
        Session s;
        libusb_device_handle *h = s.open();
        QCOMPARE(libusb_detach_kernel_driver(h, 1), 0);
        QCOMPARE(libusb_claim_interface(h, 1), 0);
        QElapsedTimer sent;
        // Started before the first send, so delays can only add to the measured time and the lower
        // bound stays valid.
        sent.start();
        const int count = 20;
        // 20 reports fit into the queue of 64, so each send succeeds without waiting for a read.
        for (int i = 0; i < count; ++i)
            QVERIFY(vpad::sendPen(id, static_cast<uint16_t>(i), 0, 1));
        unsigned char buf[64];
        for (int i = 0; i < count; ++i) {
            int transferred = 0;
            QCOMPARE(
                errorName(libusb_interrupt_transfer(h, 0x82, buf, sizeof buf, &transferred, 5000)),
                QString("0"));
            QCOMPARE(transferred, 10);
            QCOMPARE(int(buf[2]), i);
        }
        // 20 reports take 19 intervals after the first.
        QVERIFY2(sent.nsecsElapsed() >= 19'000'000,
                 qPrintable(QString::number(sent.nsecsElapsed())));
    }

    // A host that does not poll for a while: the player holds its next report while the
    // device's queue (64) is full, rather than fail, and every report reaches the host in order.
    void playWaitsForTheHost()
    {
        const vpad::DeviceId id = vpad::plug();
        Session s;
        libusb_device_handle *h = s.open();
        QCOMPARE(libusb_detach_kernel_driver(h, 1), 0);
        QCOMPARE(libusb_claim_interface(h, 1), 0);
        QTemporaryDir dir;
        const QString path = dir.filePath("strokes.txt");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // 36 more than the queue holds, so the player cannot finish until the host reads.
        const int count = 100;
        for (int i = 0; i < count; ++i)
            file.write(QByteArray::number(i) + " 7 1\n");
        // Closing writes out the buffered lines before the player opens the file.
        file.close();
        // Fast enough that the queue is full in a few milliseconds.
        std::future<bool> played = std::async(
            std::launch::async, [&] { return vpad::playStrokes(id, path.toStdString(), 100000); });
        // Still playing: it waits for room (a player that gives up has returned by now).
        QCOMPARE(played.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        unsigned char buf[64];
        // Each read makes room for a held report. The first number of a line comes back in byte 2,
        // so a lost or swapped report breaks the sequence.
        for (int i = 0; i < count; ++i) {
            int transferred = 0;
            QCOMPARE(
                errorName(libusb_interrupt_transfer(h, 0x82, buf, sizeof buf, &transferred, 5000)),
                QString("0"));
            QCOMPARE(int(buf[2]), i);
        }
        // Asked for only after the reads: waiting for the player any earlier would block, as
        // nothing would empty the queue.
        QVERIFY(played.get());
    }

    void failNextSubmit()
    {
        const vpad::DeviceId id = vpad::plug(*DeviceLayout::named("unbound"));
        Session s;
        libusb_device_handle *h = s.open();
        QCOMPARE(libusb_claim_interface(h, 1), 0);
        vpad::failNextSubmit(id);
        InTransfer in(h, 0x82);
        // A failed submit leaves the transfer idle with no callback due, so the same object can be
        // submitted again. The fault applies once, and the wait below checks that just one
        // callback ran.
        QCOMPARE(libusb_submit_transfer(in.t), int(LIBUSB_ERROR_IO));
        QCOMPARE(libusb_submit_transfer(in.t), 0);
        QCOMPARE(libusb_cancel_transfer(in.t), 0);
        QVERIFY(in.waitForCallback(s.ctx));
    }

    void classRequests_data()
    {
        QTest::addColumn<vpad::Fault>("fault");
        QTest::addColumn<bool>("claim");
        QTest::addColumn<QString>("setReport");
        QTest::addColumn<QString>("getDescriptor");
        // "3" is the number of bytes sent and "18" the size of a USB device descriptor.
        QTest::addRow("normal") << vpad::Fault::None << true << "3"
                                << "18";
        QTest::addRow("refused") << vpad::Fault::Refused << true << "PIPE"
                                 << "18";
        QTest::addRow("timeout") << vpad::Fault::Timeout << true << "TIMEOUT"
                                 << "18";
        // Without a claim the class request to interface 1 fails, while the descriptor read, which
        // is addressed to the device, still works.
        QTest::addRow("OS driver holds the interface") << vpad::Fault::None << false << "IO"
                                                       << "18";
    }

    // Faults hit class requests only; standard requests to the device still work.
    void classRequests()
    {
        QFETCH(vpad::Fault, fault);
        QFETCH(bool, claim);
        QFETCH(QString, setReport);
        QFETCH(QString, getDescriptor);
        const vpad::DeviceId id = vpad::plug();
        vpad::setControlFault(id, fault);
        Session s;
        libusb_device_handle *h = s.open();
        if (claim) {
            QCOMPARE(libusb_detach_kernel_driver(h, 1), 0);
            QCOMPARE(libusb_claim_interface(h, 1), 0);
        }
        unsigned char report[3] = {6, 1, 2};
        const int r = libusb_control_transfer(h, 0x21, 0x09, 0x0306, 1, report, 3, 50);
        QCOMPARE(r < 0 ? errorName(r) : QString::number(r), setReport);
        unsigned char desc[18];
        // GET_DESCRIPTOR to the device: type 1, the device descriptor, in the high byte of wValue
        // and index 0 in the low byte.
        const int d = libusb_control_transfer(h, 0x80, 6, 0x0100, 0, desc, sizeof desc, 50);
        QCOMPARE(d < 0 ? errorName(d) : QString::number(d), getDescriptor);
        const Request last = vpad::requests(id).back();
        QCOMPARE(last.kind, Request::Control);
        QCOMPARE(last.bRequest, uint8_t(6));
    }

    void waitForRequest()
    {
        const vpad::DeviceId id = vpad::plug();
        Session s;
        libusb_device_handle *h = s.open();
        // Searches the log for a claim of interface 1, so entries logged before or after it do not
        // matter.
        auto claimedOne = [](const std::vector<Request> &log) {
            return std::any_of(log.begin(), log.end(), [](const Request &r) {
                return r.kind == Request::Claimed && r.interface == 1;
            });
        };
        // Nothing has claimed the interface yet, so the wait must run out and return false.
        QVERIFY(!vpad::waitForRequest(id, claimedOne, 50));
        std::thread::id hostThread;
        std::thread host([&] {
            hostThread = std::this_thread::get_id();
            libusb_detach_kernel_driver(h, 1);
            libusb_claim_interface(h, 1);
        });
        // The other thread may have claimed before this call begins, so the wait must also match
        // an entry that is already in the log.
        QVERIFY(vpad::waitForRequest(id, claimedOne, 5000));
        // Joined before hostThread is read, which makes the plain variable safe to share between
        // the two threads.
        host.join();
        QCOMPARE(vpad::requests(id).back().thread, hostThread);
    }

    // The default context is shared by every libusb_init(NULL) until the last libusb_exit.
    void defaultContext()
    {
        vpad::plug();
        QCOMPARE(libusb_init(nullptr), 0);
        QCOMPARE(libusb_init(nullptr), 0);
        // Two inits less one exit leave one user, so the default context still lists the pad. The
        // second exit ends it, and the same call then gives INVALID_PARAM.
        libusb_exit(nullptr);
        libusb_device **list = nullptr;
        QCOMPARE(libusb_get_device_list(nullptr, &list), ssize_t(1));
        libusb_free_device_list(list, 1);
        libusb_exit(nullptr);
        QCOMPARE(libusb_get_device_list(nullptr, &list), ssize_t(LIBUSB_ERROR_INVALID_PARAM));
    }

    void portCollision()
    {
        // Three pads with the same layout ask for port 4, and each later one moves on to the next
        // free port.
        const vpad::DeviceId a = vpad::plug(), b = vpad::plug(), c = vpad::plug();
        QCOMPARE(QString::fromStdString(vpad::hidPath(a, 1)), QString("1-4:1.1"));
        QCOMPARE(QString::fromStdString(vpad::hidPath(b, 1)), QString("1-5:1.1"));
        QCOMPARE(QString::fromStdString(vpad::hidPath(c, 1)), QString("1-6:1.1"));
        // A replugged device keeps its port and so its path, although its bus address changes.
        vpad::replug(b);
        QCOMPARE(QString::fromStdString(vpad::hidPath(b, 1)), QString("1-5:1.1"));
    }
};

QTEST_GUILESS_MAIN(VpadLibusb)
#include "tst_vpad_libusb.moc"

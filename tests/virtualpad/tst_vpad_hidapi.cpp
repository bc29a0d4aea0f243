// The real hidapi-libusb over the virtual pad, without any code of the service.

#include "tests/common/hex.h"
#include "tests/virtualpad/hidtest.h"

#include <QtTest>

#include <future>
#include <thread>

using vpad::DeviceLayout;
using vpad::Request;

// Drives hidapi's public calls against virtual USB pads and checks both sides: what hidapi
// returns, and what the virtual device logged or still holds. A typical slot plugs a layout, opens
// interface 1 into a HidPtr, then sends reports, sets a fault or unplugs from the device side. The
// pads live in state shared by the whole process, so that state is reset before and after each
// test row, after hidapi has let go of it. hidapi reads on a thread of its own, so tests that
// depend on where a report has got to call waitForHostIdle first.
Q_DECLARE_METATYPE(vpad::Fault)

namespace {

// Taken from the pad layout, so the enumeration filter follows it. They are filled before main
// runs, so pad() must not rely on a global of another source file that may not be constructed yet.
const unsigned short padVid = DeviceLayout::pad().vendorId;
const unsigned short padPid = DeviceLayout::pad().productId;

// Layouts by name; besides DeviceLayout::named, "hub" is the pad behind a hub on bus 3.
DeviceLayout layoutNamed(const QString &name)
{
    // Bus 3 with ports 2 and 3 gives paths such as "3-2.3:1.0": the port chain is joined with
    // dots.
    if (name == "hub") {
        DeviceLayout l = DeviceLayout::pad();
        l.busNumber = 3;
        l.ports = {2, 3};
        return l;
    }
    std::optional<DeviceLayout> l = DeviceLayout::named(name.toStdString());
    // qFatal aborts the whole test program, so a misspelt layout in a data row cannot pass as an
    // empty bus, and the dereference below is reached only with a value.
    if (!l)
        qFatal("unknown layout %s", qPrintable(name));
    return *l;
}

// Ten bytes including the report ID 6 in front. hidapi takes the ID from the first byte and counts
// it in the length it returns.
const QByteArray feature = hexBytes("06 01 00 00 00 00 00 00 00 00");

} // namespace

class VpadHidapi : public QObject
{
    Q_OBJECT

private slots:
    // QTest runs this before each data row, not just once per slot, so no row sees devices plugged
    // by an earlier one.
    void init() { vpad::reset(); }
    void cleanup()
    {
        // The slot's HidPtr locals are already destroyed here, even when a failed check returned
        // early, so the last close comes before hid_exit. hidapi then drops its libusb context
        // while the virtual bus still stands.
        hid_exit();
        vpad::reset();
    }

    void enumerateLists_data()
    {
        QTest::addColumn<QStringList>("layouts");
        QTest::addColumn<bool>("padOnly");
        QTest::addColumn<QStringList>("expected"); // "interface path", in list order
        // "0 1-4:1.0" reads as interface number 0 at bus 1, port 4, configuration 1, interface 0.
        QTest::addRow("pad") << QStringList{"pad"} << true << QStringList{"0 1-4:1.0", "1 1-4:1.1"};
        QTest::addRow("no interface 1")
            << QStringList{"no-if1"} << true << QStringList{"0 1-4:1.0"};
        // The list follows the order of the descriptors, not the interface numbers, so 1 comes
        // before 0 here.
        QTest::addRow("interface 1 first")
            << QStringList{"if1-first"} << true << QStringList{"1 1-4:1.1", "0 1-4:1.0"};
        QTest::addRow("non-HID interface 0")
            << QStringList{"vendor-if0"} << true << QStringList{"1 1-4:1.1"};
        QTest::addRow("non-HID interface 2")
            << QStringList{"vendor-if2"} << true << QStringList{"0 1-4:1.0", "1 1-4:1.1"};
        // Both pads use the same layout and so ask for port 4; the second one ends up on port 5.
        QTest::addRow("two pads") << QStringList{"pad", "pad"} << true
                                  << QStringList{"0 1-4:1.0", "1 1-4:1.1", "0 1-5:1.0",
                                                 "1 1-5:1.1"};
        QTest::addRow("behind a hub")
            << QStringList{"hub"} << true << QStringList{"0 3-2.3:1.0", "1 3-2.3:1.1"};
        QTest::addRow("other device, filtered")
            << QStringList{"other", "pad"} << true << QStringList{"0 1-4:1.0", "1 1-4:1.1"};
        // Without the filter the other device on port 2 is listed as well, with its one HID
        // interface.
        QTest::addRow("other device, all") << QStringList{"other", "pad"} << false
                                           << QStringList{"0 1-2:1.0", "0 1-4:1.0", "1 1-4:1.1"};
        QTest::addRow("empty bus") << QStringList{} << false << QStringList{};
    }

    // Each device ID is kept beside its layout, so that after the enumeration the driver state can
    // be compared with the state the layout started with.
    void enumerateLists()
    {
        QFETCH(QStringList, layouts);
        QFETCH(bool, padOnly);
        QFETCH(QStringList, expected);
        std::vector<std::pair<vpad::DeviceId, DeviceLayout>> plugged;
        for (const QString &name : layouts)
            plugged.emplace_back(vpad::plug(layoutNamed(name)), layoutNamed(name));

        QStringList got;
        for (const HidEntry &e : padOnly ? enumerate(padVid, padPid) : enumerate())
            got << QString("%1 %2").arg(e.interface).arg(e.path);
        // Compares ordered lists, so the right entries in a changed order fail too.
        QCOMPARE(got, expected);

        // Enumeration only reads strings: it leaves every driver bound and every device closed.
        for (const auto &[id, layout] : plugged) {
            QVERIFY(!vpad::isOpen(id));
            for (const vpad::Interface &i : layout.interfaces)
                QCOMPARE(vpad::driverBound(id, i.number), i.driverBound);
            // Reading strings takes an open, control transfers and a close. A detach, a claim or
            // an interrupt transfer in the log would mean that enumeration had disturbed an
            // interface.
            for (const Request &r : vpad::requests(id)) {
                QVERIFY(r.kind == Request::Opened || r.kind == Request::Closed ||
                        r.kind == Request::Control);
            }
        }
    }

    void enumerateStrings_data()
    {
        QTest::addColumn<QString>("manufacturer");
        QTest::addColumn<QString>("serial");
        QTest::addRow("ascii") << "Tavo"
                               << "VPAD0001";
        // The text goes in as UTF-8, travels as UTF-16 in the USB string descriptor and comes back
        // from hidapi as wide characters, so non-ASCII letters exercise each conversion.
        QTest::addRow("accents") << QString::fromUtf8("Tävo Ltd. ©") << "VPAD-ÆØÅ";
        // U+1F58A needs two UTF-16 units, D83D DD8A. A conversion that took each unit for a
        // character would return two wrong ones.
        QTest::addRow("outside the BMP") << QString::fromUtf8("Tavo \U0001F58A") << "X";
    }

    void enumerateStrings()
    {
        QFETCH(QString, manufacturer);
        QFETCH(QString, serial);
        DeviceLayout layout = DeviceLayout::pad();
        layout.manufacturer = manufacturer.toStdString();
        layout.serial = serial.toStdString();
        vpad::plug(layout);
        const std::vector<HidEntry> list = enumerate(padVid, padPid);
        // One entry for each of the pad's two HID interfaces; the strings belong to the device, so
        // both entries must carry the same ones.
        QCOMPARE(list.size(), size_t(2));
        for (const HidEntry &e : list) {
            QCOMPARE(e.vendorId, padVid);
            QCOMPARE(e.productId, padPid);
            QCOMPARE(e.manufacturer, manufacturer);
            QCOMPARE(e.product, QString("PADX 42"));
            QCOMPARE(e.serial, serial);
        }
    }

    // A device that refuses to open is still listed, without strings; the devices before it
    // keep theirs (hidapi must not read through a stale handle).
    void enumerateOpenRefused()
    {
        const vpad::DeviceId first = vpad::plug();
        const vpad::DeviceId second = vpad::plug();
        vpad::setOpenRefused(second, true);
        const std::vector<HidEntry> list = enumerate(padVid, padPid);
        QCOMPARE(list.size(), size_t(4));
        // Entries 0 and 1 belong to the first pad, 2 and 3 to the second, as the path check below
        // confirms for entry 2.
        QVERIFY(list[0].hasStrings && list[1].hasStrings);
        QVERIFY(!list[2].hasStrings && !list[3].hasStrings);
        QCOMPARE(list[2].path, QString::fromStdString(vpad::hidPath(second, 0)));
        QVERIFY(vpad::requests(first).size() > 0);
        // hidapi tries to open the device again for each interface it lists, so two interfaces
        // make two refused opens.
        QCOMPARE(countKind(vpad::requests(second), Request::OpenRefused, -1), 2);
    }

    void openClaims_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("expected");
        // The number after the colon is the interface. A detach shows up only where a driver was
        // bound to begin with.
        QTest::addRow("driver bound") << "pad"
                                      << "opened detached:1 claimed:1";
        QTest::addRow("no driver") << "unbound"
                                   << "opened claimed:1";
    }

    void openClaims()
    {
        QFETCH(QString, layout);
        QFETCH(QString, expected);
        const vpad::DeviceId id = vpad::plug(layoutNamed(layout));
        HidPtr dev = openInterface(id, 1);
        QVERIFY(dev);
        QCOMPARE(stateLog(vpad::requests(id)), expected);
        // Holds in both rows for different reasons: hidapi detached the driver in one, and none
        // was ever bound in the other.
        QVERIFY(!vpad::driverBound(id, 1));
        QVERIFY(vpad::claimed(id, 1));
        // Opening interface 1 must leave interface 0 alone: unclaimed, and with its driver still
        // bound if the layout had one.
        QVERIFY(!vpad::claimed(id, 0));
        QCOMPARE(vpad::driverBound(id, 0), layout == "pad");
        QVERIFY(vpad::isOpen(id));
    }

    void closeReleasesAndReattaches()
    {
        const vpad::DeviceId id = vpad::plug();
        HidPtr dev = openInterface(id, 1);
        QVERIFY(dev);
        dev.reset();
        // The order matters. A driver cannot be attached while the interface is claimed, so the
        // release comes first, and both steps need the handle, so the close comes last.
        QCOMPARE(stateLog(vpad::requests(id)),
                 QString("opened detached:1 claimed:1 released:1 attached:1 closed"));
        QVERIFY(vpad::driverBound(id, 1));
        QVERIFY(!vpad::claimed(id, 1));
        QVERIFY(!vpad::isOpen(id));
    }

    void sendFeatureReport_data()
    {
        // QTest can store a vpad::Fault in its table only because the type is declared as a
        // metatype at the top.
        QTest::addColumn<vpad::Fault>("fault");
        QTest::addColumn<int>("result");
        QTest::addRow("accepted") << vpad::Fault::None << 10;
        QTest::addRow("refused") << vpad::Fault::Refused << -1;
        QTest::addRow("timeout") << vpad::Fault::Timeout << -1;
    }

    void sendFeatureReport()
    {
        QFETCH(vpad::Fault, fault);
        QFETCH(int, result);
        const vpad::DeviceId id = vpad::plug();
        HidPtr dev = openInterface(id, 1);
        QVERIFY(dev);
        // Set after the open, so that opening the interface runs without the fault.
        vpad::setControlFault(id, fault);
        const int n = hid_send_feature_report(
            dev.get(), reinterpret_cast<const unsigned char *>(feature.constData()), 10);
        QCOMPARE(n, result);

        // The log runs from the plug-in, so finding exactly one control request also shows that
        // the open sent none and that a failed send is not repeated.
        std::vector<Request> controls;
        for (const Request &r : vpad::requests(id)) {
            if (r.kind == Request::Control)
                controls.push_back(r);
        }
        QCOMPARE(controls.size(), size_t(1));
        const Request &r = controls[0];
        // Host to device, class request, addressed to an interface; with request 0x09 this is HID
        // SET_REPORT.
        QCOMPARE(r.bmRequestType, uint8_t(0x21));
        QCOMPARE(r.bRequest, uint8_t(0x09));
        // The high byte is the report type, 3 for feature, and the low byte the report ID, 6,
        // taken from the first byte of the buffer.
        QCOMPARE(r.wValue, uint16_t(0x0306));
        QCOMPARE(r.wIndex, uint16_t(1));
        // A numbered report keeps its ID in the payload, so the length is the full 10 bytes, not
        // 9.
        QCOMPARE(r.wLength, uint16_t(10));
        QCOMPARE(r.interface, 1);
        QCOMPARE(toBytes(r.data), feature);
        // The send is a synchronous transfer on the caller's thread and does not go through
        // hidapi's read thread.
        QCOMPARE(r.thread, std::this_thread::get_id());
        // A faulted request is still logged as a control transfer, but it must not count as a
        // report the device accepted.
        const auto accepted = vpad::featureReports(id);
        QCOMPARE(accepted.size(), size_t(result > 0 ? 1 : 0));
        if (result > 0)
            QCOMPARE(toBytes(accepted[0]), feature);
    }

    void getFeatureReport()
    {
        const vpad::DeviceId id = vpad::plug();
        vpad::setFeatureReply(id, 6, hexVector("06 11 22 33 44 55 66 77 88 99"));
        HidPtr dev = openInterface(id, 1);
        QVERIFY(dev);
        // The first byte names the wanted report on the way in and is overwritten with the reply,
        // whose length of 10 includes it.
        unsigned char buf[10] = {6};
        QCOMPARE(hid_get_feature_report(dev.get(), buf, sizeof buf), 10);
        QCOMPARE(QByteArray(reinterpret_cast<char *>(buf), 10),
                 hexBytes("06 11 22 33 44 55 66 77 88 99"));
        buf[0] = 7; // no reply set: the ID and zeros
        QCOMPARE(hid_get_feature_report(dev.get(), buf, 4), 4);
        QCOMPARE(QByteArray(reinterpret_cast<char *>(buf), 4), hexBytes("07 00 00 00"));
    }

    void write_data()
    {
        QTest::addColumn<bool>("interruptOut");
        QTest::addRow("control endpoint") << false;
        QTest::addRow("interrupt OUT endpoint") << true;
    }

    void write()
    {
        QFETCH(bool, interruptOut);
        DeviceLayout layout = DeviceLayout::pad();
        // The index is a position in the layout's vector; in the pad layout position 1 is also
        // interface number 1.
        layout.interfaces[1].interruptOut = interruptOut;
        const vpad::DeviceId id = vpad::plug(layout);
        HidPtr dev = openInterface(id, 1);
        QVERIFY(dev);
        const QByteArray out = hexBytes("05 aa bb");
        QCOMPARE(hid_write(dev.get(), reinterpret_cast<const unsigned char *>(out.constData()), 3),
                 3);
        // Relies on the write being the newest log entry. The log cannot be empty, as the open is
        // already in it.
        const Request r = vpad::requests(id).back();
        QCOMPARE(r.kind, interruptOut ? Request::InterruptOut : Request::Control);
        QCOMPARE(r.interface, 1);
        QCOMPARE(toBytes(r.data), out);
        // Type 2 for output in the high byte, report ID 5 in the low byte. Without an interrupt
        // OUT endpoint hidapi sends output reports as SET_REPORT on the control endpoint.
        if (!interruptOut)
            QCOMPARE(r.wValue, uint16_t(0x0205));
    }

    // The pen interface's report descriptor is reachable: hidapi parses its usage from it.
    void deviceInfoUsage()
    {
        const vpad::DeviceId id = vpad::plug();
        HidPtr dev = openInterface(id, 1);
        QVERIFY(dev);
        // The returned structure belongs to the handle: it must not be freed, and it is valid only
        // until the close.
        hid_device_info *info = hid_get_device_info(dev.get());
        QVERIFY(info);
        // Page 0x0d is the HID digitizer page, and usage 0x02 on it is a pen.
        QCOMPARE(info->usage_page, static_cast<unsigned short>(0x0d));
        QCOMPARE(info->usage, static_cast<unsigned short>(0x02));
        QCOMPARE(info->interface_number, 1);
        QCOMPARE(fromWide(info->serial_number), QString("VPAD0001"));
    }

    // Reports sent right after the open (before or after hidapi submits its first transfer)
    // arrive in order, one per read; with nothing queued a non-blocking read gives 0.
    void readInOrder()
    {
        const vpad::DeviceId id = vpad::plug();
        HidPtr dev = openInterface(id, 1);
        QVERIFY(dev);
        QVERIFY(vpad::sendPen(id, 0x1234, 0x0567, 0x0300));
        QVERIFY(vpad::sendButton(id, vpad::Button::Confirm));
        QVERIFY(vpad::sendButton(id, vpad::Button::Cancel));
        QVERIFY(vpad::sendReport(id, 1, hexVector("02 00 01")));
        // Without this wait a non-blocking read could return nothing simply because a report was
        // still on its way to hidapi.
        QVERIFY(vpad::waitForHostIdle(id, 1, 5000));
        hid_set_nonblocking(dev.get(), 1);
        // The coordinates are little-endian: 0x1234 arrives as 34 12 in bytes 2 and 3, 0x0567 as
        // 67 05 in the next two.
        QCOMPARE(toHex(readNow(dev.get())), QString("02 00 34 12 67 05 00 03 00 00"));
        QCOMPARE(toHex(readNow(dev.get())), QString("02 80 4f 4b 00 00 00 00 00 00"));
        QCOMPARE(toHex(readNow(dev.get())), QString("02 80 43 4e 43 4c 00 00 00 00"));
        // A raw report keeps its own length of 3 and is not padded to the 10 bytes of a pen
        // report.
        QCOMPARE(toHex(readNow(dev.get())), QString("02 00 01"));
        QCOMPARE(readNow(dev.get()), QByteArray("<none>"));
        std::vector<unsigned char> buf(64);
        QCOMPARE(hid_read(dev.get(), buf.data(), buf.size()), 0);
    }

    // hidapi's read thread gets a report an interval (1 ms) from the bus, however fast the
    // device sends them.
    void reportsReachHidapiOneAnInterval()
    {
        const vpad::DeviceId id = vpad::plug();
        HidPtr dev = openInterface(id, 1);
        QVERIFY(dev);
        // Lets hidapi submit its first transfer before the clock starts, so the time measured is
        // that of the reports and not of the open.
        QVERIFY(vpad::waitForHostIdle(id, 1, 5000));
        QElapsedTimer sent;
        // Started before the first send, so a slow machine can only lengthen the measured time and
        // the lower bound still holds.
        sent.start();
        const int count = 20;
        for (uint16_t x = 0; x < count; ++x)
            QVERIFY(vpad::sendPen(id, x, 0, 1));
        std::vector<unsigned char> buf(64);
        for (int i = 0; i < count; ++i) {
            QCOMPARE(hid_read_timeout(dev.get(), buf.data(), buf.size(), 5000), 10);
            // Byte 2 is the low byte of x, which is the whole value for a count of 20.
            QCOMPARE(int(buf[2]), i);
        }
        // The last came 19 intervals after the first at the earliest.
        QVERIFY2(sent.nsecsElapsed() >= 19'000'000,
                 qPrintable(QString::number(sent.nsecsElapsed())));
    }

    // hidapi keeps at most 32 unread reports and drops the oldest.
    void burstDropsOldest()
    {
        const vpad::DeviceId id = vpad::plug();
        HidPtr dev = openInterface(id, 1);
        QVERIFY(dev);
        // The device's own queue holds 64 reports, so 40 fit there and each loss seen below
        // happens in hidapi.
        for (uint16_t x = 0; x < 40; ++x)
            QVERIFY(vpad::sendPen(id, x, 0, 1));
        // The whole burst must be in hidapi before the first read. Reading earlier would free
        // slots, and fewer than eight reports would be dropped.
        QVERIFY(vpad::waitForHostIdle(id, 1, 5000));
        QList<int> xs;
        for (QByteArray r = readNow(dev.get()); r.size() == 10; r = readNow(dev.get()))
            xs << static_cast<uint8_t>(r[2]);
        QList<int> expected;
        // 40 sent less 32 kept leaves x from 0 to 7 dropped, so 8 to 39 remain.
        for (int x = 8; x < 40; ++x)
            expected << x;
        QCOMPARE(xs, expected);
    }

    void readWakesOnReport_data()
    {
        QTest::addColumn<int>("milliseconds");
        QTest::addRow("timed read") << 20000;
        QTest::addRow("blocking read") << -1;
    }

    // A waiting read returns the report that arrives, not a timeout. Should it never come, the
    // unplug after 20 s ends the read with -1 and the test fails instead of hanging.
    void readWakesOnReport()
    {
        QFETCH(int, milliseconds);
        const vpad::DeviceId id = vpad::plug();
        HidPtr dev = openInterface(id, 1);
        QVERIFY(dev);
        hid_device *raw = dev.get();
        // The future is declared after dev and so destroyed first. Its destructor waits for the
        // thread, so an early return cannot close the handle under a running read.
        auto reader = std::async(std::launch::async, [raw, milliseconds] {
            std::vector<unsigned char> buf(64);
            const int n = hid_read_timeout(raw, buf.data(), buf.size(), milliseconds);
            // A read that gives no data returns its result as text, so a failure shows in the
            // comparison: -1 becomes "2d 31".
            return n > 0 ? QByteArray(reinterpret_cast<const char *>(buf.data()), n)
                         : QByteArray::number(n);
        });
        QVERIFY(vpad::waitForHostIdle(id, 1, 5000));
        QVERIFY(vpad::sendPen(id, 7, 8, 9));
        if (reader.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            vpad::unplug(id);
        QCOMPARE(toHex(reader.get()), QString("02 00 07 00 08 00 09 00 00 00"));
    }

    void unplugWhileOpen_data()
    {
        QTest::addColumn<int>("queued");
        QTest::addColumn<bool>("blockedReader");
        QTest::addRow("two reports queued") << 2 << false;
        QTest::addRow("reader waiting") << 0 << true;
    }

    // After an unplug hidapi hands out the reports it still holds, then -1; sends fail, the
    // path is gone, and hid_close still releases and closes.
    void unplugWhileOpen()
    {
        QFETCH(int, queued);
        QFETCH(bool, blockedReader);
        const vpad::DeviceId id = vpad::plug();
        // Taken while the pad is plugged in, because the path is needed again once the device has
        // gone.
        const std::string path = vpad::hidPath(id, 1);
        HidPtr dev = openInterface(id, 1);
        QVERIFY(dev);
        for (int i = 0; i < queued; ++i)
            QVERIFY(vpad::sendPen(id, static_cast<uint16_t>(i), 0, 0));
        // Moves the queued reports out of the device and into hidapi, which is where they survive
        // the unplug.
        QVERIFY(vpad::waitForHostIdle(id, 1, 5000));
        hid_device *raw = dev.get();
        std::future<int> reader;
        if (blockedReader) {
            reader = std::async(std::launch::async, [raw] {
                unsigned char buf[64];
                // A timeout would return 0, so the -1 expected below proves that the unplug woke
                // the reader.
                return hid_read_timeout(raw, buf, sizeof buf, 20000);
            });
        }
        vpad::unplug(id);
        if (blockedReader)
            QCOMPARE(reader.get(), -1);
        // The read thread may still be winding down; hid_read returns -1 once it has.
        for (int i = 0; i < queued; ++i)
            QCOMPARE(readNow(dev.get()).size(), 10);
        QByteArray last;
        for (int tries = 0; tries < 500 && (last = readNow(dev.get())) == "<none>"; ++tries)
            QTest::qWait(10);
        QCOMPARE(last, QByteArray("<error>"));

        QCOMPARE(hid_send_feature_report(
                     raw, reinterpret_cast<const unsigned char *>(feature.constData()), 10),
                 -1);
        QCOMPARE(hid_write(raw, reinterpret_cast<const unsigned char *>(feature.constData()), 10),
                 -1);
        QVERIFY(vpad::featureReports(id).empty());
        QVERIFY(enumerate(padVid, padPid).empty());
        QVERIFY(!hid_open_path(path.c_str()));
        QVERIFY(!vpad::sendPen(id, 1, 1, 1));

        dev.reset();
        QVERIFY(stateLog(vpad::requests(id)).endsWith("released:1 attached:1 closed"));
        QVERIFY(!vpad::isOpen(id));
    }

    void openFails_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("expected");
        QTest::addRow("open refused") << "refused"
                                      << "refused";
        // The second open gets as far as opening the device, finds interface 1 claimed and closes
        // again. It logs no second detach, since the driver is already off.
        QTest::addRow("interface already claimed") << "claimed"
                                                   << "opened detached:1 claimed:1 opened closed";
        // The device is no longer on the bus, so hidapi finds nothing to open and the log stays
        // empty.
        QTest::addRow("unplugged") << "unplugged"
                                   << "";
    }

    void openFails()
    {
        QFETCH(QString, how);
        QFETCH(QString, expected);
        const vpad::DeviceId id = vpad::plug();
        const std::string path = vpad::hidPath(id, 1);
        // Holds the first handle open for the whole test, so that the claim is still in place when
        // the second open is tried.
        HidPtr first;
        if (how == "refused")
            vpad::setOpenRefused(id, true);
        if (how == "claimed")
            first = openInterface(id, 1);
        if (how == "unplugged")
            vpad::unplug(id);
        HidPtr dev(hid_open_path(path.c_str()));
        QVERIFY(!dev);
        QCOMPARE(stateLog(vpad::requests(id)), expected);
        if (how == "claimed") {
            QVERIFY(vpad::claimed(id, 1)); // the first open is unharmed
            QVERIFY(vpad::sendPen(id, 1, 2, 3));
            unsigned char buf[64];
            QCOMPARE(hid_read_timeout(first.get(), buf, sizeof buf, 5000), 10);
        } else if (how == "refused") {
            // An open that is refused must stop before it detaches the driver.
            QVERIFY(vpad::driverBound(id, 1));
        }
    }

    // A failed first submit leaves hidapi's open successful but its read thread stopped.
    void failedFirstSubmit()
    {
        const vpad::DeviceId id = vpad::plug();
        // Armed before the open, because hidapi submits its first transfer from the read thread
        // that the open starts.
        vpad::failNextSubmit(id);
        HidPtr dev = openInterface(id, 1);
        QVERIFY(dev);
        unsigned char buf[64];
        // A read that merely timed out would return 0; -1 says that the read thread has ended.
        QCOMPARE(hid_read_timeout(dev.get(), buf, sizeof buf, 1000), -1);
        dev.reset();
        QVERIFY(stateLog(vpad::requests(id)).endsWith("released:1 attached:1 closed"));
        // The fault was used up: the next open reads again.
        dev = openInterface(id, 1);
        QVERIFY(vpad::sendPen(id, 1, 2, 3));
        QCOMPARE(hid_read_timeout(dev.get(), buf, sizeof buf, 5000), 10);
    }

    // After a replug the old handle is dead and a new open works on the same path.
    void replug()
    {
        const vpad::DeviceId id = vpad::plug();
        HidPtr dev = openInterface(id, 1);
        QVERIFY(dev);
        vpad::replug(id);
        unsigned char buf[64];
        QCOMPARE(hid_read_timeout(dev.get(), buf, sizeof buf, 5000), -1);
        // The plug-in binds the driver afresh while the old handle is still open.
        QVERIFY(vpad::driverBound(id, 1));
        dev.reset();
        QVERIFY(vpad::driverBound(id, 1)); // attach on the dead handle touched nothing
        dev = openInterface(id, 1);
        QVERIFY(dev);
        QVERIFY(vpad::sendPen(id, 4, 5, 6));
        QCOMPARE(hid_read_timeout(dev.get(), buf, sizeof buf, 5000), 10);
        QCOMPARE(buf[2], uint8_t(4));
    }

    void repeatedCycles_data()
    {
        QTest::addColumn<bool>("exitEachTime");
        QTest::addRow("open and close") << false;
        // This row takes the library down and up again in each cycle; the other calls hid_init
        // again on a library already initialised, which must also return 0.
        QTest::addRow("init and exit") << true;
    }

    void repeatedCycles()
    {
        QFETCH(bool, exitEachTime);
        const vpad::DeviceId id = vpad::plug();
        for (int cycle = 0; cycle < 20; ++cycle) {
            QCOMPARE(hid_init(), 0);
            QCOMPARE(enumerate(padVid, padPid).size(), size_t(2));
            HidPtr dev = openInterface(id, 1);
            QVERIFY2(dev, qPrintable(QString("cycle %1").arg(cycle)));
            // The cycle number travels as x, so a report left over from an earlier cycle would be
            // noticed.
            QVERIFY(vpad::sendPen(id, static_cast<uint16_t>(cycle), 0, 0));
            unsigned char buf[64];
            QCOMPARE(hid_read_timeout(dev.get(), buf, sizeof buf, 5000), 10);
            QCOMPARE(int(buf[2]), cycle);
            QCOMPARE(
                hid_send_feature_report(
                    dev.get(), reinterpret_cast<const unsigned char *>(feature.constData()), 10),
                10);
            // The handle must be closed before hid_exit takes the library down.
            dev.reset();
            QVERIFY(!vpad::isOpen(id));
            QVERIFY(vpad::driverBound(id, 1));
            if (exitEachTime)
                QCOMPARE(hid_exit(), 0);
        }
        // The pad stays plugged in throughout, so its records span the 20 cycles: one feature
        // report and one claim of interface 1 each, with none added by the enumerations.
        QCOMPARE(vpad::featureReports(id).size(), size_t(20));
        QCOMPARE(countKind(vpad::requests(id), Request::Claimed, 1), 20);
    }
};

// Runs on a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(VpadHidapi)
#include "tst_vpad_hidapi.moc"

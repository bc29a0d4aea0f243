/*
 * Runs the pad connection functions against virtual pads and checks both what they return and what
 * arrives on the bus. Each test plugs its pads, opens a connection, acts on it, then reads the
 * recorded requests, the claim state or the captured log. The open handle is shared by the class:
 * open() fills it, close() empties it, and cleanup() closes whatever a test left open. Pads have
 * to be plugged before the open, and faults are set between the open and the sends they should
 * break.
 */
#include "pad/padconnection.h"
#include "tests/common/hex.h"
#include "tests/common/logcapture.h"
#include "virtualpad/vpad.h"

#include <QtTest>

#include <atomic>
#include <memory>

// Lets a fault be a column type in the failedSends table, which addColumn and QFETCH need; the
// macro has to stand at global scope, before its first use.
Q_DECLARE_METATYPE(vpad::Fault)

namespace {
using Requests = std::vector<vpad::Request>;

// The cast to int lets callers compare the count with a plain 0, because QCOMPARE wants the same
// type on both sides.
int countKind(const Requests &requests, vpad::Request::Kind kind)
{
    return int(std::count_if(requests.begin(), requests.end(),
                             [kind](const vpad::Request &r) { return r.kind == kind; }));
}

// The name has to be one that DeviceLayout::named finds, since its result is dereferenced at once.
vpad::DeviceLayout namedLayout(const char *name)
{
    return *vpad::DeviceLayout::named(name);
}
} // namespace

// The pad connection through the real hidapi, on the virtual bus: open, commands, reads, close,
// and why an open failed.
class TestPadConnection : public QObject
{
    Q_OBJECT

    std::unique_ptr<LogCapture> log;
    // Null means nothing is open, and cleanup() relies on that to decide whether to close.
    hid_device *handle = nullptr;

    // Returns the outcome instead of checking it here: a failed QVERIFY leaves only the function
    // it stands in, so the test itself has to do the check.
    bool open()
    {
        const PadOpenResult result = openPad(kPadVendorId, kPadProductId);
        handle = result.handle;
        return result.ok();
    }
    // Clearing the handle keeps cleanup() from closing the same connection a second time after a
    // test has closed it.
    void close()
    {
        closePad(handle);
        handle = nullptr;
    }

private slots:
    // Every test and every data row starts from a reset bus and a new log, so pads, faults and log
    // lines of one row cannot reach the next.
    void init()
    {
        vpad::reset();
        log = std::make_unique<LogCapture>();
    }
    // Also runs after a check failed halfway through a test, which is why the closing of a
    // leftover handle belongs here and not at the end of each test.
    void cleanup()
    {
        if (handle)
            close();
        log.reset();
    }

    // An empty report marks a number that must be refused; the test derives both the expected
    // return value and the expected traffic from it.
    void commands_data()
    {
        QTest::addColumn<int>("cmd");
        QTest::addColumn<QByteArray>("report");
        QTest::addRow("1 sign") << 1 << hexBytes("06 01 00 00 00 00 00 00 00 00");
        QTest::addRow("2 resign") << 2 << hexBytes("06 02 00 00 00 00 00 00 00 00");
        QTest::addRow("3 complete") << 3 << hexBytes("06 03 00 00 00 00 00 00 00 00");
        QTest::addRow("4 close") << 4 << hexBytes("06 04 00 00 00 00 00 00 00 00");
        QTest::addRow("0 is no command") << 0 << QByteArray();
        QTest::addRow("5 is no command") << 5 << QByteArray();
    }
    void commands()
    {
        QFETCH(int, cmd);
        QFETCH(QByteArray, report);
        const vpad::DeviceId pad = vpad::plug();
        QVERIFY(open());
        // Opening the pad leaves requests of its own in the record, so only what follows this
        // count belongs to the command.
        const size_t before = vpad::requests(pad).size();

        // The cast lets 0 and 5 through as commands, to show that the function itself refuses them
        // and sends nothing.
        QCOMPARE(sendPadCommand(handle, PadCommand(cmd)), !report.isEmpty());

        const Requests all = vpad::requests(pad);
        const Requests sent(all.begin() + before, all.end());
        if (report.isEmpty()) {
            QCOMPARE(sent.size(), size_t(0));
            return;
        }
        QCOMPARE(sent.size(), size_t(1));
        const vpad::Request &r = sent.front();
        QCOMPARE(r.kind, vpad::Request::Control);
        // These fields are a HID SET_REPORT: 0x21 is a class request from host to interface, and
        // 0x09 is the request's code. In wValue 0x0306 the high byte 03 means a feature report and
        // the low byte 06 is the report ID, which is also the first data byte. wIndex names
        // interface 1, and the length of 10 counts the ID byte.
        QCOMPARE(int(r.bmRequestType), 0x21);
        QCOMPARE(int(r.bRequest), 0x09);
        QCOMPARE(int(r.wValue), 0x0306);
        QCOMPARE(int(r.wIndex), 1);
        QCOMPARE(int(r.wLength), 10);
        QCOMPARE(
            toHex(QByteArray(reinterpret_cast<const char *>(r.data.data()), int(r.data.size()))),
            toHex(report));
    }

    void failedSends_data()
    {
        QTest::addColumn<vpad::Fault>("fault");
        QTest::addColumn<bool>("unplugged");
        QTest::addRow("the pad refuses the report") << vpad::Fault::Refused << false;
        QTest::addRow("the pad does not answer") << vpad::Fault::Timeout << false;
        QTest::addRow("the pad was unplugged") << vpad::Fault::None << true;
    }
    void failedSends()
    {
        QFETCH(vpad::Fault, fault);
        QFETCH(bool, unplugged);
        const vpad::DeviceId pad = vpad::plug();
        QVERIFY(open());
        // Set only after the open, so that the connection exists and just the sends fail.
        vpad::setControlFault(pad, fault);
        if (unplugged)
            vpad::unplug(pad);
        for (PadCommand command :
             {PadCommand::Sign, PadCommand::Resign, PadCommand::Complete, PadCommand::Close})
            QVERIFY(!sendPadCommand(handle, command));
        // The failed return values agree with the pad's side: no feature report was taken in by
        // it.
        QCOMPARE(int(vpad::featureReports(pad).size()), 0);
        // Closing an unplugged pad still works.
        close();
    }

    // The layouts vary the order and the kind of the interfaces, so an open that took the first
    // one listed, or the first HID one, would fail in some row.
    void openPicksInterfaceOne_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addRow("interfaces 0 and 1") << "pad";
        QTest::addRow("interface 1 listed first") << "if1-first";
        QTest::addRow("interface 0 is not HID") << "vendor-if0";
    }
    void openPicksInterfaceOne()
    {
        QFETCH(QString, layout);
        const vpad::DeviceId pad = vpad::plug(namedLayout(qPrintable(layout)));
        QVERIFY(open());
        QVERIFY(vpad::claimed(pad, 1));
        QVERIFY(!vpad::driverBound(pad, 1));
        QVERIFY(!vpad::claimed(pad, 0));
        QVERIFY(!log->contains(QStringLiteral("Open  failed")));

        // Sends and reads go to interface 1.
        QVERIFY(sendPadCommand(handle, PadCommand::Sign));
        QCOMPARE(int(vpad::requests(pad).back().wIndex), 1);
        QVERIFY(vpad::sendPen(pad, 100, 200, 300));
        // Reads do not block, so a read made before the report has come through would return 0
        // instead of its 10 bytes.
        QVERIFY(vpad::waitForHostIdle(pad, 1, 2000));
        unsigned char buffer[256] = {};
        QCOMPARE(hid_read(handle, buffer, sizeof buffer), 10);
        QCOMPARE(int(buffer[0]), 2);

        close();
        // Closing undoes what the open did: the claim is released and the driver is bound to
        // interface 1 again.
        QVERIFY(!vpad::claimed(pad, 1));
        QVERIFY(vpad::driverBound(pad, 1));
        QVERIFY(!vpad::isOpen(pad));
    }

    void openFails_data()
    {
        QTest::addColumn<QStringList>("layouts");
        QTest::addColumn<bool>("firstRefusesOpen");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("text");
        // Four hex digits for each id, padded with zeros: an id of 0x5a would be written 005a.
        const QString ids = QStringLiteral("%1:%2")
                                .arg(kPadVendorId, 4, 16, QLatin1Char('0'))
                                .arg(kPadProductId, 4, 16, QLatin1Char('0'));
        QTest::addRow("no pad on the bus")
            << QStringList{} << false << "not-attached"
            << QStringLiteral("no pad with the ids %1 is attached").arg(ids);
        QTest::addRow("only some other HID device")
            << QStringList{"other"} << false << "not-attached"
            << QStringLiteral("no pad with the ids %1 is attached").arg(ids);
        QTest::addRow("the pad has no interface 1")
            << QStringList{"no-if1"} << false << "no-interface"
            << QStringLiteral("the device %1 has no HID interface 1 (HID interfaces: 0)").arg(ids);
        // The name in brackets is the user that openFails() passes to padFailureText, so the two
        // have to stay the same.
        QTest::addRow("no right to open the pad")
            << QStringList{"pad"} << true << "access"
            << "this user (ana) may not open the pad: LIBUSB_ERROR_ACCESS";
        QTest::addRow("two pads, the first cannot be opened: the second is not tried")
            << QStringList{"pad", "pad"} << true << "access"
            << "this user (ana) may not open the pad: LIBUSB_ERROR_ACCESS";
    }
    void openFails()
    {
        QFETCH(QStringList, layouts);
        QFETCH(bool, firstRefusesOpen);
        QFETCH(QString, reason);
        QFETCH(QString, text);
        std::vector<vpad::DeviceId> pads;
        for (const QString &name : layouts)
            pads.push_back(vpad::plug(namedLayout(qPrintable(name))));
        // front() needs at least one pad, so a row that sets this flag has to list a layout.
        if (firstRefusesOpen)
            vpad::setOpenRefused(pads.front(), true);

        // Calls openPad directly because the failure and its detail are needed, which open()
        // drops.
        const PadOpenResult result = openPad(kPadVendorId, kPadProductId);
        QVERIFY(!result.ok());
        QCOMPARE(log->lines(), QStringList{QStringLiteral("Open  failed")});
        // Why, taken from the open itself.
        QCOMPARE(padFailureReason(result.failure), reason);
        QCOMPARE(padFailureText(result, kPadVendorId, kPadProductId, "ana"), text);
        // Enumeration may open a device to read its strings; only a claim is an open for use.
        // With two pads, the second is not tried once the first has failed.
        for (vpad::DeviceId pad : pads) {
            QCOMPARE(countKind(vpad::requests(pad), vpad::Request::Claimed), 0);
            QCOMPARE(countKind(vpad::requests(pad), vpad::Request::DriverDetached), 0);
        }
        if (pads.size() == 2)
            QCOMPARE(countKind(vpad::requests(pads[1]), vpad::Request::OpenRefused), 0);
    }

    // Both pads have the same ids and layout, so only the order in which they were plugged tells
    // them apart.
    void twoPadsOpenTheFirst()
    {
        const vpad::DeviceId first = vpad::plug();
        const vpad::DeviceId second = vpad::plug();
        QVERIFY(open());
        QVERIFY(vpad::claimed(first, 1));
        QVERIFY(!vpad::claimed(second, 1));
    }

    void reads()
    {
        const vpad::DeviceId pad = vpad::plug();
        QVERIFY(open());
        unsigned char buffer[256] = {};
        QCOMPARE(hid_read(handle, buffer, sizeof buffer), 0); // non-blocking, nothing queued

        // The lengths differ on purpose: each read has to return one whole report with its own
        // length, in the order sent, and never two joined together.
        const std::vector<std::vector<uint8_t>> reports = {
            vpad::penReport(1, 2, 3), vpad::buttonReport(vpad::Button::Confirm),
            hexVector("01 AA BB"), vpad::penReport(10206, 7422, 1023)};
        for (const auto &report : reports)
            QVERIFY(vpad::sendReport(pad, 1, report));
        QVERIFY(vpad::waitForHostIdle(pad, 1, 2000));
        for (const auto &report : reports) {
            QCOMPARE(hid_read(handle, buffer, sizeof buffer), int(report.size()));
            QVERIFY(std::equal(report.begin(), report.end(), buffer));
        }
        QCOMPARE(hid_read(handle, buffer, sizeof buffer), 0);

        // Unplugged: what was queued still comes first, then every read fails.
        QVERIFY(vpad::sendPen(pad, 5, 6, 7));
        QVERIFY(vpad::waitForHostIdle(pad, 1, 2000));
        vpad::unplug(pad);
        QCOMPARE(hid_read(handle, buffer, sizeof buffer), 10);
        // Byte 2 is the low byte of x, so 5 shows that this is the report queued before the
        // unplugging.
        QCOMPARE(int(buffer[2]), 5);
        // The loss of the pad may be noticed a little later, so this read is repeated until it
        // fails; the next line checks that the failure lasts.
        QTRY_COMPARE(hid_read(handle, buffer, sizeof buffer), -1);
        QCOMPARE(hid_read(handle, buffer, sizeof buffer), -1);
    }

    // Another program holds the pad: the user may open the device, hidapi cannot take it.
    void anOpenOfAPadHeldElsewhereSaysSo()
    {
        vpad::plug();
        QVERIFY(open());
        const PadOpenResult second = openPad(kPadVendorId, kPadProductId);
        // A second open that did succeed is closed before the check, because a failing QVERIFY
        // returns at once and would leave that handle open.
        if (second.ok())
            closePad(second.handle);
        QVERIFY(!second.ok());
        QCOMPARE(padFailureReason(second.failure), QStringLiteral("open-failed"));
    }

    void closeAndOpenAgain()
    {
        const vpad::DeviceId pad = vpad::plug();
        QVERIFY(open());
        close();
        QVERIFY(!vpad::isOpen(pad));
        // The next pad connection works as the first did.
        QVERIFY(open());
        QVERIFY(sendPadCommand(handle, PadCommand::Close));
        // Exactly one report, the Close just sent: neither the first connection nor the reopening
        // sends a command by itself.
        QCOMPARE(int(vpad::featureReports(pad).size()), 1);
    }
};

QTEST_GUILESS_MAIN(TestPadConnection)
#include "tst_padconnection.moc"

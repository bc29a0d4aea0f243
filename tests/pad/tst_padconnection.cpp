#include "pad/padconnection.h"
#include "tests/common/hex.h"
#include "tests/common/logcapture.h"
#include "virtualpad/vpad.h"

#include <QtTest>

#include <atomic>
#include <memory>

Q_DECLARE_METATYPE(vpad::Fault)

namespace {
using Requests = std::vector<vpad::Request>;

struct Flags
{
    bool clear, save, close, unsign;
    int stop;
    static Flags now()
    {
        return Flags{bClear.load(), bSave.load(), bClose.load(), Unsign_flage.load(),
                     Register.load()};
    }
    static void set(const Flags &f)
    {
        bClear.store(f.clear);
        bSave.store(f.save);
        bClose.store(f.close);
        Unsign_flage.store(f.unsign);
        Register.store(f.stop);
    }
    bool operator==(const Flags &o) const
    {
        return clear == o.clear && save == o.save && close == o.close && unsign == o.unsign &&
               stop == o.stop;
    }
};

char *describe(const Flags &f)
{
    return QTest::toString(QStringLiteral("clear %1 save %2 close %3 unsign %4 stop %5")
                               .arg(f.clear)
                               .arg(f.save)
                               .arg(f.close)
                               .arg(f.unsign)
                               .arg(f.stop));
}

int countKind(const Requests &requests, vpad::Request::Kind kind)
{
    return int(std::count_if(requests.begin(), requests.end(),
                             [kind](const vpad::Request &r) { return r.kind == kind; }));
}

vpad::DeviceLayout namedLayout(const char *name)
{
    return *vpad::DeviceLayout::named(name);
}
} // namespace

namespace QTest {
template <> inline char *toString(const Flags &f)
{
    return describe(f);
}
} // namespace QTest

// The pad connection through the real hidapi, on the virtual bus.
class TestPadConnection : public QObject
{
    Q_OBJECT

    std::unique_ptr<LogCapture> log;

private slots:
    void init()
    {
        vpad::reset();
        Flags::set(Flags{false, false, false, false, 0});
        log = std::make_unique<LogCapture>();
    }
    void cleanup()
    {
        if (handle)
            TavoCloseDevice();
        log.reset();
    }

    void commands_data()
    {
        QTest::addColumn<int>("cmd");
        QTest::addColumn<QByteArray>("report");
        QTest::addColumn<bool>("clear");
        QTest::addColumn<bool>("save");
        QTest::addColumn<bool>("close");
        QTest::addColumn<bool>("unsign");
        QTest::addRow("1 sign sets nothing")
            << 1 << hexBytes("06 01 00 00 00 00 00 00 00 00") << false << false << false << false;
        QTest::addRow("2 resign asks for a clear")
            << 2 << hexBytes("06 02 00 00 00 00 00 00 00 00") << true << false << false << false;
        QTest::addRow("3 complete asks for a save")
            << 3 << hexBytes("06 03 00 00 00 00 00 00 00 00") << false << true << false << false;
        QTest::addRow("4 close asks for a clear and marks nothing drawn")
            << 4 << hexBytes("06 04 00 00 00 00 00 00 00 00") << false << false << true << true;
        QTest::addRow("0 sends nothing") << 0 << QByteArray() << false << false << false << false;
        QTest::addRow("5 sends nothing") << 5 << QByteArray() << false << false << false << false;
    }
    void commands()
    {
        QFETCH(int, cmd);
        QFETCH(QByteArray, report);
        QFETCH(bool, clear);
        QFETCH(bool, save);
        QFETCH(bool, close);
        QFETCH(bool, unsign);
        const vpad::DeviceId pad = vpad::plug();
        QCOMPARE(TavoOpenDevice(), 0);
        const size_t before = vpad::requests(pad).size();

        QCOMPARE(TavoSetCmdToDevice(cmd), 0);
        QCOMPARE(Flags::now(), (Flags{clear, save, close, unsign, 0}));

        const Requests all = vpad::requests(pad);
        const Requests sent(all.begin() + before, all.end());
        if (report.isEmpty()) {
            QCOMPARE(sent.size(), size_t(0));
            return;
        }
        QCOMPARE(sent.size(), size_t(1));
        const vpad::Request &r = sent.front();
        QCOMPARE(r.kind, vpad::Request::Control);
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
        QCOMPARE(TavoOpenDevice(), 0);
        vpad::setControlFault(pad, fault);
        if (unplugged)
            vpad::unplug(pad);
        for (int cmd : {1, 2, 3, 4}) {
            QCOMPARE(TavoSetCmdToDevice(cmd), -1);
            QCOMPARE(Flags::now(), (Flags{false, false, false, false, 0}));
        }
        QCOMPARE(int(vpad::featureReports(pad).size()), 0);
        // Closing an unplugged pad still works.
        QCOMPARE(TavoCloseDevice(), 0);
    }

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
        QCOMPARE(TavoOpenDevice(), 0);
        QVERIFY(handle != nullptr);
        QVERIFY(vpad::claimed(pad, 1));
        QVERIFY(!vpad::driverBound(pad, 1));
        QVERIFY(!vpad::claimed(pad, 0));
        QVERIFY(!log->contains(QStringLiteral("Open  failed")));

        // Sends and reads go to interface 1.
        QCOMPARE(TavoSetCmdToDevice(1), 0);
        QCOMPARE(int(vpad::requests(pad).back().wIndex), 1);
        QVERIFY(vpad::sendPen(pad, 100, 200, 300));
        QVERIFY(vpad::waitForHostIdle(pad, 1, 2000));
        unsigned char buffer[256] = {};
        QCOMPARE(hid_read(handle, buffer, sizeof buffer), 10);
        QCOMPARE(int(buffer[0]), 2);

        QCOMPARE(TavoCloseDevice(), 0);
        QVERIFY(!vpad::claimed(pad, 1));
        QVERIFY(vpad::driverBound(pad, 1));
        QVERIFY(!vpad::isOpen(pad));
        QCOMPARE(Register.load(), 1);
    }

    void openFails_data()
    {
        QTest::addColumn<QStringList>("layouts");
        QTest::addColumn<bool>("firstRefusesOpen");
        QTest::addRow("no pad on the bus") << QStringList{} << false;
        QTest::addRow("only some other HID device") << QStringList{"other"} << false;
        QTest::addRow("the pad has no interface 1") << QStringList{"no-if1"} << false;
        QTest::addRow("no right to open the pad") << QStringList{"pad"} << true;
        QTest::addRow("two pads, the first cannot be opened: the second is not tried")
            << QStringList{"pad", "pad"} << true;
    }
    void openFails()
    {
        QFETCH(QStringList, layouts);
        QFETCH(bool, firstRefusesOpen);
        std::vector<vpad::DeviceId> pads;
        for (const QString &name : layouts)
            pads.push_back(vpad::plug(namedLayout(qPrintable(name))));
        if (firstRefusesOpen)
            vpad::setOpenRefused(pads.front(), true);
        Flags::set(Flags{true, true, true, true, 1});

        QCOMPARE(TavoOpenDevice(), -1);
        QVERIFY(handle == nullptr);
        QCOMPARE(log->lines(), QStringList{QStringLiteral("Open  failed")});
        // The request flags and the stop request are cleared whatever the outcome; the mark
        // "nothing drawn" is left as it was.
        QCOMPARE(Flags::now(), (Flags{false, false, false, true, 0}));
        // Enumeration may open a device to read its strings; only a claim is an open for use.
        // With two pads, the second is not tried once the first has failed.
        for (vpad::DeviceId pad : pads) {
            QCOMPARE(countKind(vpad::requests(pad), vpad::Request::Claimed), 0);
            QCOMPARE(countKind(vpad::requests(pad), vpad::Request::DriverDetached), 0);
        }
        if (pads.size() == 2)
            QCOMPARE(countKind(vpad::requests(pads[1]), vpad::Request::OpenRefused), 0);
    }

    void twoPadsOpenTheFirst()
    {
        const vpad::DeviceId first = vpad::plug();
        const vpad::DeviceId second = vpad::plug();
        QCOMPARE(TavoOpenDevice(), 0);
        QVERIFY(vpad::claimed(first, 1));
        QVERIFY(!vpad::claimed(second, 1));
    }

    void openClearsRequestsAndKeepsTheUnsignedMark_data()
    {
        QTest::addColumn<bool>("unsign");
        QTest::addRow("nothing drawn before") << true;
        QTest::addRow("drawn before") << false;
    }
    void openClearsRequestsAndKeepsTheUnsignedMark()
    {
        QFETCH(bool, unsign);
        vpad::plug();
        QCOMPARE(TavoOpenDevice(), 0);
        QCOMPARE(TavoCloseDevice(), 0);
        Flags::set(Flags{true, true, true, unsign, 1});
        QCOMPARE(TavoOpenDevice(), 0);
        QCOMPARE(Flags::now(), (Flags{false, false, false, unsign, 0}));
    }

    void reads()
    {
        const vpad::DeviceId pad = vpad::plug();
        QCOMPARE(TavoOpenDevice(), 0);
        unsigned char buffer[256] = {};
        QCOMPARE(hid_read(handle, buffer, sizeof buffer), 0); // non-blocking, nothing queued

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
        QCOMPARE(int(buffer[2]), 5);
        QTRY_COMPARE(hid_read(handle, buffer, sizeof buffer), -1);
        QCOMPARE(hid_read(handle, buffer, sizeof buffer), -1);
    }

    // The closer waits for the reader to finish what it is doing, including a command it sends
    // on the way out, and only then closes the pad.
    void closeWaitsForTheReader()
    {
        const vpad::DeviceId pad = vpad::plug();
        QCOMPARE(TavoOpenDevice(), 0);
        static std::atomic<bool> readerDone;
        readerDone = false;
        pthread_t reader;
        auto body = [](void *) -> void * {
            while (Register.load() != 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // A long last step, as a confirm press that sends the sign command.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            TavoSetCmdToDevice(1);
            readerDone = true;
            return nullptr;
        };
        QCOMPARE(pthread_create(&reader, nullptr, body, nullptr), 0);
        TavoAttachReader(reader);

        QCOMPARE(TavoCloseDevice(), 0);
        QVERIFY(readerDone.load());
        const Requests requests = vpad::requests(pad);
        auto sign = std::find_if(requests.begin(), requests.end(), [](const vpad::Request &r) {
            return r.kind == vpad::Request::Control && r.data.size() > 1 && r.data[1] == 1;
        });
        // Enumeration opens and closes the device too: the pad connection's close is the last.
        auto closed = std::find_if(requests.rbegin(), requests.rend(), [](const vpad::Request &r) {
            return r.kind == vpad::Request::Closed;
        });
        QVERIFY(sign != requests.end());
        QVERIFY(closed != requests.rend());
        QVERIFY(sign < closed.base() - 1);
        QCOMPARE(sign->result, 10);
    }

    void closeWithoutAReader()
    {
        const vpad::DeviceId pad = vpad::plug();
        QCOMPARE(TavoOpenDevice(), 0);
        QCOMPARE(TavoCloseDevice(), 0);
        QVERIFY(!vpad::isOpen(pad));
        // The next pad connection works as the first did.
        QCOMPARE(TavoOpenDevice(), 0);
        QCOMPARE(TavoSetCmdToDevice(4), 0);
        QCOMPARE(int(vpad::featureReports(pad).size()), 1);
    }
};

QTEST_GUILESS_MAIN(TestPadConnection)
#include "tst_padconnection.moc"

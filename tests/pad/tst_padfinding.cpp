#include "pad/padconnection.h"
#include "pad/padfinding.h"
#include "tests/common/logcapture.h"
#include "virtualpad/vpad.h"

#include <QtTest>

#include <memory>

namespace {
// A device of the bus other than the pad: the pad's layout (HID interfaces 0 and 1) under other
// ids, so that only the ids tell them apart.
vpad::DeviceLayout lookalike(uint16_t vendorId, uint16_t productId)
{
    vpad::DeviceLayout layout = vpad::DeviceLayout::pad();
    layout.vendorId = vendorId;
    layout.productId = productId;
    layout.ports = {2};
    return layout;
}
} // namespace

// Finding the pad among the other devices of the bus: what the open, the cheap attached check
// and the desk check each find when devices with the same interfaces, or with one of the pad's
// ids, sit beside it or before it.
class TestPadFinding : public QObject
{
    Q_OBJECT

    std::unique_ptr<LogCapture> log;
    // One for the whole test, as the service keeps one: each row asks the context kept from the
    // rows before.
    PadPresence presence;

private slots:
    void init()
    {
        vpad::reset();
        log = std::make_unique<LogCapture>();
    }
    void cleanup() { log.reset(); }

    void amongOtherDevices_data()
    {
        QTest::addColumn<QString>("others"); // v: the pad's vendor, another product; p: the
                                             // pad's product, another vendor; k: a keyboard
        QTest::addColumn<bool>("withPad");   // the pad plugged after them
        QTest::addColumn<QString>("after");  // the same letters: plugged after the pad
        QTest::addRow("the pad's vendor, another product, alone") << "v" << false << "";
        QTest::addRow("the pad's product id, another vendor, alone") << "p" << false << "";
        QTest::addRow("both lookalikes and a keyboard, alone") << "vpk" << false << "";
        QTest::addRow("a lookalike before the pad") << "v" << true << "";
        QTest::addRow("both lookalikes and a keyboard before the pad") << "vpk" << true << "";
        // libusb lists the devices in the order they came: the pad is not the last one.
        QTest::addRow("a keyboard after the pad") << "" << true << "k";
        QTest::addRow("lookalikes before and after the pad") << "v" << true << "pk";
    }
    void amongOtherDevices()
    {
        QFETCH(QString, others);
        QFETCH(bool, withPad);
        QFETCH(QString, after);
        std::vector<vpad::DeviceId> plugged;
        const auto plugOthers = [&plugged](const QString &letters) {
            for (const QChar c : letters) {
                if (c == QLatin1Char('v'))
                    plugged.push_back(
                        vpad::plug(lookalike(kPadVendorId, quint16(kPadProductId + 1))));
                else if (c == QLatin1Char('p'))
                    plugged.push_back(
                        vpad::plug(lookalike(quint16(kPadVendorId + 1), kPadProductId)));
                else
                    plugged.push_back(vpad::plug(*vpad::DeviceLayout::named("other")));
            }
        };
        plugOthers(others);
        const vpad::DeviceId pad = withPad ? vpad::plug() : 0;
        plugOthers(after);

        QCOMPARE(presence.attached(kPadVendorId, kPadProductId), withPad);

        const PadFinding finding = findPad(kPadVendorId, kPadProductId);
        QCOMPARE(finding.attached, withPad);
        if (withPad) {
            QCOMPARE(finding.hidInterfaces, (QVector<int>{0, 1}));
            QCOMPARE(finding.hidPath, QString::fromStdString(vpad::hidPath(pad, 1)));
            QVERIFY(finding.canOpen);
        } else {
            QVERIFY(finding.hidInterfaces.isEmpty());
            QVERIFY(finding.hidPath.isEmpty());
        }

        const PadOpenResult result = openPad(kPadVendorId, kPadProductId);
        QCOMPARE(result.ok(), withPad);
        if (!withPad)
            QCOMPARE(padFailureReason(result.failure), QStringLiteral("not-attached"));
        // Only the pad's interface 1 is taken; the others are not touched.
        if (withPad)
            QVERIFY(vpad::claimed(pad, 1));
        for (vpad::DeviceId other : plugged) {
            QVERIFY(!vpad::claimed(other, 0));
            QVERIFY(!vpad::claimed(other, 1));
        }
        closePad(result.handle);
    }

    // The kept context follows the bus: the pad plugged, pulled out, plugged back, and another
    // pad's presence beside it, each seen at the next question. Another PadPresence made and
    // ended between two questions leaves this one's context as it was.
    void presenceFollowsTheBus()
    {
        PadPresence kept;
        QVERIFY(!kept.attached(kPadVendorId, kPadProductId));
        const vpad::DeviceId pad = vpad::plug();
        QVERIFY(kept.attached(kPadVendorId, kPadProductId));
        {
            PadPresence other;
            QVERIFY(other.attached(kPadVendorId, kPadProductId));
        }
        QVERIFY(kept.attached(kPadVendorId, kPadProductId));
        vpad::unplug(pad);
        QVERIFY(!kept.attached(kPadVendorId, kPadProductId));
        vpad::plug(lookalike(kPadVendorId, quint16(kPadProductId + 1)));
        QVERIFY(!kept.attached(kPadVendorId, kPadProductId));
        QVERIFY(kept.attached(kPadVendorId, quint16(kPadProductId + 1)));
        vpad::replug(pad);
        QVERIFY(kept.attached(kPadVendorId, kPadProductId));
    }

    // The pad could not be opened, with a lookalike on the bus before it that may be opened:
    // the reason is the pad's own.
    void theReasonIsThePadsOwn()
    {
        vpad::plug(lookalike(kPadVendorId, quint16(kPadProductId + 1)));
        const vpad::DeviceId pad = vpad::plug();
        vpad::setOpenRefused(pad, true);
        const PadOpenResult result = openPad(kPadVendorId, kPadProductId);
        QVERIFY(!result.ok());
        QCOMPARE(padFailureReason(result.failure), QStringLiteral("access"));
        QCOMPARE(result.detail, QStringLiteral("LIBUSB_ERROR_ACCESS"));
        const PadFinding finding = findPad(kPadVendorId, kPadProductId);
        QVERIFY(finding.attached);
        QVERIFY(!finding.canOpen);
        QCOMPARE(finding.openError, QStringLiteral("LIBUSB_ERROR_ACCESS"));
    }
};

QTEST_GUILESS_MAIN(TestPadFinding)
#include "tst_padfinding.moc"

/*
 * Checks the translation between the pad's raw bytes and the program's values: command numbers to
 * reports, pen reports to samples and back, and button messages to buttons. Most tests are tables
 * of hex bytes with the expected result. Incoming reports are first laid into a buffer by
 * readBuffer(), over an earlier report where the row gives one, because bytes that a short report
 * does not overwrite still count for the decoder and the button search.
 */
#include "pad/padreports.h"
#include "tests/common/hex.h"

#include <QtTest>

#include <cstring>

// Makes the button usable as a column type in the buttons table.
Q_DECLARE_METATYPE(PadButton)

namespace {
// A read buffer as the reader keeps it: zeroed once, then each report copied to its start.
QByteArray readBuffer(const QByteArray &earlier, const QByteArray &report)
{
    // Both reports have to fit into kReadLength bytes. The second copy covers only its own length:
    // 02 80 43 4C over 02 00 10 00 20 00 00 03 gives 02 80 43 4C 20 00 00 03.
    QByteArray buffer(kReadLength, '\0');
    std::memcpy(buffer.data(), earlier.constData(), earlier.size());
    std::memcpy(buffer.data(), report.constData(), report.size());
    return buffer;
}

// The pointer is valid only while the byte array lives; a temporary passed here lasts until the
// end of the calling statement.
const unsigned char *bytes(const QByteArray &buffer)
{
    return reinterpret_cast<const unsigned char *>(buffer.constData());
}
} // namespace

// Needs no setup and no order between tests, as each row builds its own bytes.
class TestPadReports : public QObject
{
    Q_OBJECT

private slots:
    // An empty expected value stands for a null result, which is how commandReport answers a
    // number that is no command.
    void commandReports_data()
    {
        QTest::addColumn<int>("cmd");
        QTest::addColumn<QByteArray>("expected");
        QTest::addRow("1 sign") << 1 << hexBytes("06 01 00 00 00 00 00 00 00 00");
        QTest::addRow("2 resign") << 2 << hexBytes("06 02 00 00 00 00 00 00 00 00");
        QTest::addRow("3 complete") << 3 << hexBytes("06 03 00 00 00 00 00 00 00 00");
        QTest::addRow("4 close") << 4 << hexBytes("06 04 00 00 00 00 00 00 00 00");
        QTest::addRow("0 is no command") << 0 << QByteArray();
        QTest::addRow("5 is no command") << 5 << QByteArray();
        QTest::addRow("-1 is no command") << -1 << QByteArray();
    }
    void commandReports()
    {
        QFETCH(int, cmd);
        QFETCH(QByteArray, expected);
        const unsigned char *report = commandReport(cmd);
        if (expected.isEmpty()) {
            QVERIFY(report == nullptr);
            return;
        }
        // Has to come before the comparison, which reads kCommandReportLength bytes through the
        // pointer.
        QVERIFY(report != nullptr);
        QCOMPARE(toHex(QByteArray(reinterpret_cast<const char *>(report), kCommandReportLength)),
                 toHex(expected));
    }

    // Each value is two bytes, low byte first: x in bytes 2 and 3, y in 4 and 5, pressure in 6 and
    // 7. DE 27 is therefore 0x27DE, or 10206.
    void penSamples_data()
    {
        QTest::addColumn<QByteArray>("report");
        QTest::addColumn<QByteArray>("earlier");
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        QTest::addColumn<int>("pressure");
        QTest::addRow("full scale, pressure 512")
            << hexBytes("02 00 DE 27 FE 1C 00 02") << QByteArray() << 10206 << 7422 << 512;
        QTest::addRow("pen not pressing")
            << hexBytes("02 00 10 00 20 00 00 00") << QByteArray() << 16 << 32 << 0;
        QTest::addRow("high bytes are the high bytes")
            << hexBytes("02 00 01 02 03 04 05 06") << QByteArray() << 0x0201 << 0x0403 << 0x0605;
        QTest::addRow("largest raw values are unsigned")
            << hexBytes("02 00 FF FF FF FF FF FF") << QByteArray() << 65535 << 65535 << 65535;
        // The decoder does not refuse a button message: 4F 4B simply becomes x = 0x4B4F = 19279.
        // Telling buttons from pen data is the work of findButton.
        QTest::addRow("confirm message read as pen data")
            << hexBytes("02 80 4F 4B 00 00 00 00") << QByteArray() << 19279 << 0 << 0;
        QTest::addRow("cancel message read as pen data")
            << hexBytes("02 80 43 4E 43 4C 00 00") << QByteArray() << 20035 << 19523 << 0;
        // Bytes 4 to 7 are left from the earlier report, so y stays 0x0020 = 32 and pressure
        // 0x0300 = 768, while x comes from the new 43 4C.
        QTest::addRow("short report keeps the earlier report's pressure")
            << hexBytes("02 80 43 4C") << hexBytes("02 00 10 00 20 00 00 03") << 19523 << 32 << 768;
    }
    void penSamples()
    {
        QFETCH(QByteArray, report);
        QFETCH(QByteArray, earlier);
        QFETCH(int, x);
        QFETCH(int, y);
        QFETCH(int, pressure);
        const PenSample sample = decodePenSample(bytes(readBuffer(earlier, report)));
        QCOMPARE(int(sample.x), x);
        QCOMPARE(int(sample.y), y);
        QCOMPARE(int(sample.pressure), pressure);
    }

    // The pad's byte layout, as the virtual pad, the tests and the benchmarks write it.
    void encodedPenSamples()
    {
        unsigned char report[10];
        // The filler shows which bytes are written: the encoder sets the first eight, and the last
        // two must still be EE.
        std::memset(report, 0xEE, sizeof report);
        encodePenSample(report, PenSample{10206, 7422, 512});
        QCOMPARE(toHex(QByteArray(reinterpret_cast<const char *>(report), 10)),
                 toHex(hexBytes("02 00 DE 27 FE 1C 00 02 EE EE")));
        // Values such as 256 and 255 differ in their high and low bytes, so mixed-up bytes or
        // fields show. The fixed bytes above are still needed, since a round trip would also pass
        // if both directions swapped the bytes.
        for (const PenSample sample :
             {PenSample{0, 0, 0}, PenSample{1, 256, 65535}, PenSample{65535, 255, 1}}) {
            encodePenSample(report, sample);
            const PenSample decoded = decodePenSample(report);
            QCOMPARE(int(decoded.x), int(sample.x));
            QCOMPARE(int(decoded.y), int(sample.y));
            QCOMPARE(int(decoded.pressure), int(sample.pressure));
        }
    }

    void buttons_data()
    {
        QTest::addColumn<QByteArray>("report");
        QTest::addColumn<QByteArray>("earlier");
        QTest::addColumn<PadButton>("button");
        QTest::addRow("clear") << hexBytes("02 80 43 4C 00") << QByteArray() << PadButton::Clear;
        QTest::addRow("confirm") << hexBytes("02 80 4F 4B 00 00 00 00 00 00") << QByteArray()
                                 << PadButton::Confirm;
        // The cancel message ends in the same 43 4C as clear, but there it does not follow 02 80,
        // so it must not match.
        QTest::addRow("cancel is not clear")
            << hexBytes("02 80 43 4E 43 4C 00") << QByteArray() << PadButton::Cancel;
        QTest::addRow("a zero in byte 1 ends the search")
            << hexBytes("02 00 02 80 4F 4B") << QByteArray() << PadButton::None;
        QTest::addRow("pattern found further into the report")
            << hexBytes("02 11 02 80 4F 4B 00") << QByteArray() << PadButton::Confirm;
        QTest::addRow("pattern behind a zero is not found")
            << hexBytes("02 11 00 02 80 4F 4B") << QByteArray() << PadButton::None;
        QTest::addRow("report ID 1 holding a pattern")
            << hexBytes("01 02 80 4F 4B 00") << QByteArray() << PadButton::None;
        QTest::addRow("report ID 3 holding a pattern")
            << hexBytes("03 02 80 43 4C 00") << QByteArray() << PadButton::None;
        QTest::addRow("pen sample")
            << hexBytes("02 00 DE 27 FE 1C 00 02") << QByteArray() << PadButton::None;
        // The buffer searched is 02 11 02 80 4F 4B 00 00: the new report gives the first half of
        // the pattern and the old one the rest.
        QTest::addRow("pattern completed by bytes of a longer earlier report")
            << hexBytes("02 11 02 80") << hexBytes("02 11 13 14 4F 4B 00 00") << PadButton::Confirm;
        QTest::addRow("earlier bytes behind a zero are not searched")
            << hexBytes("02 11 00") << hexBytes("02 11 13 02 80 4F 4B 00") << PadButton::None;
        // The fixed order of the patterns decides, not their place in the buffer: confirm stands
        // first here, yet clear is returned.
        QTest::addRow("clear is looked for before confirm")
            << hexBytes("02 80 4F 4B 02 80 43 4C 00") << QByteArray() << PadButton::Clear;
        QTest::addRow("confirm is looked for before cancel")
            << hexBytes("02 80 43 4E 43 4C 02 80 4F 4B 00") << QByteArray() << PadButton::Confirm;
        QTest::addRow("a lower-case pattern is not a button")
            << hexBytes("02 80 6F 6B 00") << QByteArray() << PadButton::None;
    }
    void buttons()
    {
        QFETCH(QByteArray, report);
        QFETCH(QByteArray, earlier);
        QFETCH(PadButton, button);
        const QByteArray buffer = readBuffer(earlier, report);
        // The whole buffer is handed over, not just the report's length, so leftover bytes take
        // part in the search up to the first zero.
        QCOMPARE(findButton(bytes(buffer), buffer.size()), button);
    }

    // With no zero byte anywhere, the search must stop at the end of the read buffer.
    void searchStopsAtTheBufferEnd()
    {
        // The four extra bytes belong to the test's own array, so a search that ran too far would
        // find the pattern placed there and fail the check.
        QByteArray buffer(kReadLength + 4, '\x11');
        buffer[0] = '\x02';
        // Copying 4 bytes leaves out the literal's closing zero, which would otherwise bring in
        // the zero byte this test has to avoid.
        std::memcpy(buffer.data() + kReadLength, "\x02\x80OK", 4);
        QCOMPARE(findButton(bytes(buffer), kReadLength), PadButton::None);
        // Now the pattern fills the last four bytes inside the limit, so a search that stopped
        // even one byte early would miss it.
        std::memcpy(buffer.data() + kReadLength - 4, "\x02\x80OK", 4);
        QCOMPARE(findButton(bytes(buffer), kReadLength), PadButton::Confirm);
    }
};

QTEST_GUILESS_MAIN(TestPadReports)
#include "tst_padreports.moc"

/*
 * Translates between the pad's bytes and the program's values: command codes to reports, pen
 * samples both ways, and button messages to PadButton.
 */
#include "pad/padreports.h"

#include <algorithm>
#include <cstring>

const unsigned char *commandReport(int cmd)
{
    switch (cmd) {
    case 1:
        return szSendSign;
    case 2:
        return szSendResign;
    case 3:
        return szSendComplete;
    case 4:
        return szSendClose;
    default:
        return nullptr;
    }
}

void encodePenSample(unsigned char *report, const PenSample &sample)
{
    report[0] = kPenReportId;
    report[1] = 0;
    const uint16_t fields[3] = {sample.x, sample.y, sample.pressure};
    for (int i = 0; i < 3; ++i) {
        // Low byte first: an x of 800 is 0x0320, so byte 2 gets 0x20 and byte 3 gets 0x03.
        report[2 + 2 * i] = static_cast<unsigned char>(fields[i] & 0xff);
        report[3 + 2 * i] = static_cast<unsigned char>(fields[i] >> 8);
    }
}

PenSample decodePenSample(const unsigned char *buffer)
{
    auto word = [buffer](int low) {
        return static_cast<uint16_t>(buffer[low] | (buffer[low + 1] << 8));
    };
    return PenSample{word(2), word(4), word(6)};
}

bool containsPattern(const unsigned char *buffer, std::size_t length, const unsigned char *pattern)
{
    const unsigned char *textEnd = std::find(buffer, buffer + length, 0);
    const unsigned char *patternEnd =
        pattern + std::strlen(reinterpret_cast<const char *>(pattern));
    // Without this, std::search on an empty text would return textEnd, and an empty pattern would
    // count as not found.
    if (pattern == patternEnd)
        return true;
    return std::search(buffer, textEnd, pattern, patternEnd) != textEnd;
}

PadButton findButton(const unsigned char *buffer, std::size_t length)
{
    // The length is tested before byte 0 is read. A sample from encodePenSample has 0 in byte 1,
    // so its searchable text is one byte long and matches no button.
    if (length == 0 || buffer[0] != kPenReportId)
        return PadButton::None;
    // "CNCL" also ends in "CL", but the clear pattern needs 0x02 0x80 right before it, so a cancel
    // message is not taken for a clear.
    if (containsPattern(buffer, length, szRecvResign))
        return PadButton::Clear;
    if (containsPattern(buffer, length, szRecvComplete))
        return PadButton::Confirm;
    if (containsPattern(buffer, length, szRecvCancel))
        return PadButton::Cancel;
    return PadButton::None;
}

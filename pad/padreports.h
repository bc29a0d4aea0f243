#pragma once

#include <cstddef>
#include <cstdint>

// The bytes the pad speaks, in both directions. Plain data and functions: nothing here touches a
// device, so every rule can be checked on a byte array.

// Command reports (system to pad), sent whole as HID feature reports: report ID 6, the command
// code, zero fill.
constexpr int kCommandReportLength = 10;
inline constexpr unsigned char szSendSign[kCommandReportLength] = {0x06, 0x01};
inline constexpr unsigned char szSendResign[kCommandReportLength] = {0x06, 0x02};
inline constexpr unsigned char szSendComplete[kCommandReportLength] = {0x06, 0x03};
inline constexpr unsigned char szSendClose[kCommandReportLength] = {0x06, 0x04};

// Button messages (pad to system): the pattern is the bytes before the first zero.
inline constexpr unsigned char szRecvResign[10] = {0x02, 0x80, 'C', 'L'};
inline constexpr unsigned char szRecvComplete[10] = {0x02, 0x80, 'O', 'K'};
inline constexpr unsigned char szRecvCancel[10] = {0x02, 0x80, 'C', 'N', 'C', 'L'};

// Only input reports with this ID carry pen samples and button messages.
constexpr unsigned char kPenReportId = 0x02;
// Every read asks for this many bytes; the read buffer has this size.
constexpr int kReadLength = 256;

// The command report for a PadCommand (1 sign, 2 resign, 3 complete, 4 close), or nullptr for any
// other value.
const unsigned char *commandReport(int cmd);

struct PenSample
{
    uint16_t x;
    uint16_t y;
    uint16_t pressure;
};

// Writes a pen sample as the pad sends it: ID 2 in byte 0, 0 in byte 1, then x, y and pressure in
// bytes 2 to 7, little-endian. The report must hold at least 8 bytes; later bytes are left alone.
void encodePenSample(unsigned char *report, const PenSample &sample);

// Reads x, y and pressure from bytes 2 to 7, little-endian. The buffer must hold at least 8 bytes;
// whatever is there is taken, also when the last report was shorter.
PenSample decodePenSample(const unsigned char *buffer);

// True if the pattern (the bytes of `pattern` before its first zero) occurs in `buffer` read as a
// zero-terminated string: from byte 0 up to the first zero byte, never past `length` bytes.
bool containsPattern(const unsigned char *buffer, std::size_t length, const unsigned char *pattern);

enum class PadButton { None, Clear, Confirm, Cancel };

// The button message in a read buffer: the first of clear, confirm and cancel whose pattern is
// found. None when byte 0 is not the pen report ID, or no pattern is found.
PadButton findButton(const unsigned char *buffer, std::size_t length);

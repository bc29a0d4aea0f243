#pragma once

// Pad recordings: the input reports a pad sent, byte for byte, with the time between them, as
// padx42-vpad-record writes them and the virtual pad replays them. docs/recording.md describes
// the file. Plain C++17: the preload library reads these files, the recorder writes them.
//
//     padx42-pad-recording 1
//     # any comment lines
//     0 02 00 10 27 fe 18 00 02 00 00
//     5012 02 00 12 27 fe 18 10 02 00 00
//     end 2 9c1e37a5
//
// Each report line is the interval in microseconds since the report before (the first: since the
// recording began to count, 0 from the recorder), then the report's bytes in hex. The end line
// gives the number of reports and the CRC-32 of every byte before it, so a cut or damaged file is
// refused rather than played in part.

#include "virtualpad/vpad.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vpad {

struct RecordedReport
{
    uint32_t intervalUs = 0;
    std::vector<uint8_t> bytes;
};

// The bounds of a recording, held by the writer and by the reader alike, so the recorder never
// writes a file that the virtual pad refuses.
namespace recording {
constexpr const char *kMagic = "padx42-pad-recording";
constexpr int kVersion = 1;
constexpr size_t kMaxFileBytes = 16u << 20;        // 16 MiB
constexpr size_t kMaxLineBytes = 1024;             // a line, without its newline
constexpr size_t kMaxReports = 200000;             //
constexpr size_t kMaxReportBytes = 64;             // the pad's interrupt IN packet size
constexpr uint64_t kMaxIntervalUs = 600'000'000;   // 10 minutes between two reports
constexpr uint64_t kMaxDurationUs = 3'600'000'000; // 1 hour in all
} // namespace recording

// CRC-32 (IEEE 802.3, as zlib's crc32) of data, continuing from crc (0 to start).
uint32_t crc32(uint32_t crc, const char *data, size_t length);

// Writes a recording line by line; the text it returns is the file's, in order.
class RecordingWriter
{
public:
    // The magic line, then each comment line with "# " before it (newlines in a comment end it).
    std::string begin(const std::vector<std::string> &comments);
    // The report's line; nullopt, with nothing written, when the report would pass a bound of
    // the file (too many reports, too long in all, the file too large) or is not a report
    // (empty, or longer than a packet). The interval is cut to the longest one a file holds.
    std::optional<std::string> add(const RecordedReport &report);
    std::string finish();

    size_t reports() const { return count; }
    uint64_t durationUs() const { return duration; }

private:
    std::string counted(std::string text);
    uint32_t crc = 0;
    size_t bytes = 0, count = 0;
    uint64_t duration = 0;
};

// The reports of a recording's text; nullopt with *error set ("line N: why") when the text is
// not a whole, undamaged recording within the bounds above.
std::optional<std::vector<RecordedReport>> parseRecording(const std::string &text,
                                                          std::string *error);

// Reads and parses a recording file: a regular file of at most kMaxFileBytes. *error names the
// path and says why it was refused.
std::optional<std::vector<RecordedReport>> loadRecording(const std::string &path,
                                                         std::string *error);

// Sends the recording's reports on interface 1 of the device, each its interval after the one
// before against a fixed schedule, and returns once the last one is sent. The whole file is read
// and checked first: a refused file sends nothing. False with *error set when the file is refused
// or a report could not be sent (the device gone, or the host not taking reports).
bool replayRecording(DeviceId id, const std::string &path, std::string *error,
                     size_t *sent = nullptr);

} // namespace vpad

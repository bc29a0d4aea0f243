// Pad recordings: writing, reading and checking the file. Every bound is checked while reading,
// before anything is played, and each refusal names the line and the reason.

#include "virtualpad/recording.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vpad {

using namespace recording;

namespace {

// Builds the lookup table of the common reflected CRC-32: entry n is what eight single-bit steps
// make of the byte n, so crc32 can take a byte at a time. For n = 128, seven shifts leave 1 and
// the eighth step gives 0xedb88320.
std::array<uint32_t, 256> crcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

// Shared by the writer and the parser, so the line written and the line expected cannot drift
// apart.
std::string magicLine()
{
    return std::string(kMagic) + " " + std::to_string(kVersion);
}

// Gives -1 for anything but a hex digit. Upper case is read too, though the writer uses lower
// case.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A decimal number of digits only, at most max.
bool decimal(std::string_view text, uint64_t max, uint64_t *value)
{
    // 20 digits are the most a uint64_t can need; leading zeros count towards them.
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so v neither passes max nor overflows. With max 255, "256"
        // fails at its last digit because 25 > (255 - 6) / 10 = 24, while "255" passes with 25
        // against 25. max must be at least 9, or the unsigned subtraction could wrap.
        if (v > (max - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

// The fields of a line between single spaces; two spaces make an empty field.
std::vector<std::string_view> fields(std::string_view line, size_t reserve = 4)
{
    std::vector<std::string_view> out;
    out.reserve(reserve);
    size_t at = 0;
    // The <= makes an empty line, or a space at the end, yield a last empty field. The result
    // therefore has at least one field, which reportFrom relies on when it reads f[0]. The views
    // point into the line and must not outlive its text.
    while (at <= line.size()) {
        const size_t space = line.find(' ', at);
        const size_t end = space == std::string_view::npos ? line.size() : space;
        out.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Why a report line is refused, or "" when it holds a report.
std::string reportFrom(std::string_view line, RecordedReport *report)
{
    const std::vector<std::string_view> f = fields(line, kMaxReportBytes + 2);
    uint64_t interval = 0;
    if (!decimal(f[0], kMaxIntervalUs, &interval))
        return "expected an interval of 0 to " + std::to_string(kMaxIntervalUs) +
               " microseconds, then the report's bytes in hex";
    if (f.size() < 2)
        return "a report of no bytes";
    if (f.size() - 1 > kMaxReportBytes)
        return "a report of " + std::to_string(f.size() - 1) + " bytes; at most " +
               std::to_string(kMaxReportBytes) + " fit a packet";
    report->intervalUs = static_cast<uint32_t>(interval);
    report->bytes.clear();
    report->bytes.reserve(f.size() - 1);
    // "1500 02 ff" becomes an interval of 1500 and the bytes 2 and 255. The size is tested before
    // a field is indexed, so an empty field from a double space is refused here. On a refusal the
    // report may be partly filled, and the caller drops it.
    for (size_t i = 1; i < f.size(); ++i) {
        const int hi = f[i].size() == 2 ? hexDigit(f[i][0]) : -1;
        const int lo = f[i].size() == 2 ? hexDigit(f[i][1]) : -1;
        if (hi < 0 || lo < 0)
            return "\"" + std::string(f[i]) +
                   "\" is not a byte in two hex digits (one space between fields)";
        report->bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return "";
}

// Why the end line is refused, or "".
std::string checkEnd(std::string_view line, size_t reports, uint32_t crc)
{
    const std::vector<std::string_view> f = fields(line);
    uint64_t count = 0;
    if (f.size() != 3 || !decimal(f[1], kMaxReports, &count) || f[2].size() != 8)
        return "expected \"end REPORTS CRC32\"";
    // Exactly eight digits were required above, so the value fills 32 bits without overflow.
    uint32_t written = 0;
    for (char c : f[2]) {
        const int d = hexDigit(c);
        if (d < 0)
            return "expected \"end REPORTS CRC32\"";
        written = written * 16 + static_cast<uint32_t>(d);
    }
    // Compared before the checksum, so that lost or added report lines get the more telling
    // message.
    if (count != reports)
        return "the end line counts " + std::string(f[1]) + " reports, the file holds " +
               std::to_string(reports) + ": the file was cut or changed";
    if (written != crc) {
        char b[9];
        std::snprintf(b, sizeof b, "%08x", crc);
        return "the checksum " + std::string(f[2]) + " does not match the file's " + b +
               ": the file was damaged or changed";
    }
    return "";
}

} // namespace

// Inverting on entry and on exit lets calls be chained: start with 0 and pass each result into the
// next call, and the outcome equals one call over all the bytes joined. The writer and the parser
// both use this to go line by line. "123456789" gives 0xcbf43926.
uint32_t crc32(uint32_t crc, const char *data, size_t length)
{
    static const std::array<uint32_t, 256> table = crcTable();
    crc = ~crc;
    for (size_t i = 0; i < length; ++i)
        crc = table[(crc ^ static_cast<uint8_t>(data[i])) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// The head and the report lines pass through here on their way out, which keeps the checksum and
// the size in step with the text handed over. The caller must append each piece unchanged and in
// order.
std::string RecordingWriter::counted(std::string text)
{
    crc = crc32(crc, text.data(), text.size());
    bytes += text.size();
    return text;
}

// Comes before the first add, since the checksum runs in file order.
std::string RecordingWriter::begin(const std::vector<std::string> &comments)
{
    std::string text = magicLine() + "\n";
    for (const std::string &c : comments) {
        // Cut at the first line break, so the rest of a comment cannot land on a line of its own
        // and be read as a report. The cut to kMaxLineBytes below keeps the line within what
        // parseRecording accepts.
        std::string line = "# " + c.substr(0, c.find_first_of("\r\n"));
        text += line.substr(0, kMaxLineBytes) + "\n";
    }
    return counted(text);
}

// Returns the report's line, or nothing when it would break a bound. The totals change only after
// the last check, so after a refusal finish still describes the lines already returned. An
// interval above kMaxIntervalUs is shortened, not refused. An interval of 1500 with the bytes 2
// and 255 gives "1500 02 ff".
std::optional<std::string> RecordingWriter::add(const RecordedReport &report)
{
    if (report.bytes.empty() || report.bytes.size() > kMaxReportBytes || count >= kMaxReports)
        return std::nullopt;
    const uint64_t interval = std::min<uint64_t>(report.intervalUs, kMaxIntervalUs);
    if (duration + interval > kMaxDurationUs)
        return std::nullopt;
    static const char digits[] = "0123456789abcdef";
    std::string line = std::to_string(interval);
    line.reserve(line.size() + 3 * report.bytes.size() + 1);
    for (uint8_t b : report.bytes) {
        line += ' ';
        line += digits[b >> 4];
        line += digits[b & 15];
    }
    line += '\n';
    // Room is kept for the end line: "end", the count, the checksum.
    if (bytes + line.size() + 32 > kMaxFileBytes)
        return std::nullopt;
    ++count;
    duration += interval;
    return counted(std::move(line));
}

// The end line is not part of its own checksum, which is why the parser compares it with the value
// from before that line. The padding to eight digits is what checkEnd demands.
std::string RecordingWriter::finish()
{
    char b[9];
    std::snprintf(b, sizeof b, "%08x", crc);
    return "end " + std::to_string(count) + " " + b + "\n";
}

// Goes through the text line by line and stops at the first refusal, so a caller gets either all
// the reports or none. The order is fixed: the magic line, then reports and comments in any mix,
// then one end line with nothing after it.
std::optional<std::vector<RecordedReport>> parseRecording(const std::string &text,
                                                          std::string *error)
{
    // Number 0 stands for a fault of the file as a whole and leaves out the "line N: " prefix.
    const auto refuse = [error](size_t number, const std::string &why) {
        if (error)
            *error = number > 0 ? "line " + std::to_string(number) + ": " + why : why;
        return std::nullopt;
    };
    if (text.size() > kMaxFileBytes)
        return refuse(0, "larger than " + std::to_string(kMaxFileBytes) + " bytes");
    std::vector<RecordedReport> reports;
    uint64_t duration = 0;
    size_t at = 0, number = 0;
    uint32_t crc = 0; // of the lines before this one
    bool ended = false;
    while (at < text.size()) {
        ++number;
        const size_t eol = text.find('\n', at);
        if (eol == std::string::npos)
            return refuse(number, "the file ends inside this line: it was cut short");
        const std::string_view line = std::string_view(text).substr(at, eol - at);
        const uint32_t crcBefore = crc;
        // Covers the newline too, as the writer does. Comments are included, so editing one also
        // breaks the checksum.
        crc = crc32(crc, text.data() + at, eol + 1 - at);
        at = eol + 1;
        if (line.size() > kMaxLineBytes)
            return refuse(number, "longer than " + std::to_string(kMaxLineBytes) + " bytes");
        // The length 3 is given explicitly, since a plain C string would stop before the NUL and
        // not search for it.
        if (line.find_first_of(std::string_view("\r\t\0", 3)) != std::string_view::npos)
            return refuse(number, "a carriage return, tab or NUL byte");
        if (ended)
            return refuse(number, "text after the end line");
        if (number == 1) {
            const std::string magic = kMagic;
            // The space after the magic is compared as well, so a longer word that merely starts
            // with it is not taken for another version of the format.
            if (line.substr(0, magic.size() + 1) != magic + " ")
                return refuse(number,
                              "not a pad recording: the first line is not \"" + magicLine() + "\"");
            if (line != magicLine())
                return refuse(number, "a recording of version \"" +
                                          std::string(line.substr(magic.size() + 1)) +
                                          "\"; this virtual pad reads version " +
                                          std::to_string(kVersion));
            continue;
        }
        if (!line.empty() && line[0] == '#')
            continue;
        // Cannot be mistaken for a report, whose line has to start with a digit. An empty line
        // passes both tests and is refused by reportFrom for its missing interval.
        if (line.substr(0, 3) == "end") {
            const std::string why = checkEnd(line, reports.size(), crcBefore);
            if (!why.empty())
                return refuse(number, why);
            ended = true;
            continue;
        }
        if (reports.size() >= kMaxReports)
            return refuse(number, "more than " + std::to_string(kMaxReports) + " reports");
        RecordedReport report;
        const std::string why = reportFrom(line, &report);
        if (!why.empty())
            return refuse(number, why);
        // Checked after each addition, so the sum exceeds the bound by one interval at most and
        // cannot wrap.
        duration += report.intervalUs;
        if (duration > kMaxDurationUs)
            return refuse(number, "the recording passes " +
                                      std::to_string(kMaxDurationUs / 1000000) + " s in all");
        reports.push_back(std::move(report));
    }
    if (number == 0)
        return refuse(0, "an empty file");
    if (!ended)
        return refuse(0, "no end line after line " + std::to_string(number) +
                             ": the file was cut short");
    if (reports.empty())
        return refuse(0, "a recording of no reports");
    return reports;
}

std::optional<std::vector<RecordedReport>> loadRecording(const std::string &path,
                                                         std::string *error)
{
    const auto refuse = [&](const std::string &why) {
        if (error)
            *error = path + ": " + why;
        return std::nullopt;
    };
    // Non-blocking, so that a FIFO given as the path cannot hold the virtual pad at the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return refuse(std::string("cannot open: ") + std::strerror(errno));
    struct stat st;
    // Asks the open descriptor, not the path, so the file checked is the one read even if the path
    // is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse("not a regular file");
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
        ::close(fd);
        return refuse("larger than " + std::to_string(kMaxFileBytes) + " bytes");
    }
    // Read at most one byte past the bound: a file that grows while it is read is refused too.
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved first, because close may change errno.
            const int e = errno;
            ::close(fd);
            return refuse(std::string("cannot read: ") + std::strerror(e));
        }
        if (n == 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
        // Stops a file that outgrew the size seen by fstat; parseRecording then refuses the text
        // for its length.
        if (text.size() > kMaxFileBytes)
            break;
    }
    ::close(fd);
    std::string why;
    std::optional<std::vector<RecordedReport>> reports = parseRecording(text, &why);
    if (!reports)
        return refuse(why);
    return reports;
}

} // namespace vpad

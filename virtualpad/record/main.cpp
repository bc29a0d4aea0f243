// padx42-vpad-record: records a real pad for the virtual pad. It finds and opens the pad as the
// service does (pad/padconnection.h), asks it to start signing, and writes every input report
// it sends, byte for byte and with the time between reports, to a pad recording that
// `padx42-vpadctl replay FILE` plays back. docs/recording.md describes the file.
//
// Exit codes: 0 recorded, 1 the pad could not be opened, nothing was recorded or the file could
// not be written, 64 usage.

#include "pad/padconnection.h"
#include "pad/padfinding.h"
#include "virtualpad/record/recorder.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void onSignal(int)
{
    stopRequested.store(true);
}

const char *usageText =
    "usage: padx42-vpad-record --out FILE [--seconds N] [--reports N] [--until-button]\n"
    "                          [--no-commands]\n"
    "Records the pad (the build's ids, HID interface 1, opened through hidapi as the service\n"
    "opens it) into FILE, a pad recording that the virtual pad replays byte for byte with its\n"
    "timing: padx42-vpadctl replay FILE.\n"
    "  --seconds N     record for N seconds (default 60, at most 3600)\n"
    "  --reports N     stop after N reports (default 100000, at most 200000)\n"
    "  --until-button  stop after the pad's confirm or cancel message (it is recorded)\n"
    "  --no-commands   send the pad nothing; by default it gets the close and sign commands\n"
    "                  after the open, as at a page's start, and the close command at the end\n"
    "Ctrl-C ends the recording and keeps what was recorded. A file holds at most 16 MiB and\n"
    "1 hour in all; each line is the interval in microseconds since the report before, then\n"
    "the report's bytes in hex; an end line counts the reports and holds a CRC-32 of the file.\n"
    "A recording of a signer's writing is their signature: keep it as one.\n"
    "Exit codes: 0 recorded, 1 no pad, no reports or the file not written, 64 usage.\n";

int usage(const char *why)
{
    if (why)
        std::fprintf(stderr, "padx42-vpad-record: %s\n", why);
    std::fputs(usageText, stderr);
    return 64;
}

bool number(const char *text, double min, double max, double *value)
{
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= min && v <= max))
        return false;
    *value = v;
    return true;
}

// The file is written whole or not at all: into a file of its own beside the path (mode 0600,
// since it holds a signature), made before the recording starts so that a path it cannot write
// is said at once, and renamed over the path at the end.
class OutFile
{
public:
    explicit OutFile(const std::string &where) : path(where), temp(where + ".XXXXXX")
    {
        fd = ::mkostemp(temp.data(), O_CLOEXEC);
        made = fd >= 0;
        if (!made)
            problem = errno;
    }
    ~OutFile() { discard(); }

    std::string error() const { return path + ": cannot write: " + std::strerror(problem); }
    bool ok() const { return made; }

    bool commit(const std::string &text)
    {
        for (size_t done = 0; done < text.size() && problem == 0;) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                problem = n < 0 ? errno : EIO;
            else
                done += static_cast<size_t>(n);
        }
        if (problem == 0 && ::fsync(fd) != 0)
            problem = errno;
        if (::close(fd) != 0 && problem == 0)
            problem = errno;
        fd = -1;
        if (problem == 0 && ::rename(temp.c_str(), path.c_str()) != 0)
            problem = errno;
        committed = problem == 0;
        return committed;
    }
    void discard()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        if (made && !committed)
            ::unlink(temp.c_str());
        made = false;
    }

private:
    const std::string path;
    std::string temp;
    int fd = -1, problem = 0;
    bool made = false, committed = false;
};

} // namespace

int main(int argc, char **argv)
{
    vpad::RecordBounds bounds;
    std::string out;
    bool commands = true;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        const bool hasValue = i + 1 < argc;
        double v = 0;
        if (opt == "--help" || opt == "-h") {
            std::fputs(usageText, stdout);
            return 0;
        } else if (opt == "--out" && hasValue) {
            out = argv[++i];
        } else if (opt == "--seconds" && hasValue) {
            if (!number(argv[++i], 0.001, 3600, &v))
                return usage("--seconds takes a number from 0.001 to 3600");
            bounds.seconds = v;
        } else if (opt == "--reports" && hasValue) {
            if (!number(argv[++i], 1, double(vpad::recording::kMaxReports), &v) ||
                v != static_cast<double>(static_cast<size_t>(v)))
                return usage("--reports takes a whole number from 1 to 200000");
            bounds.maxReports = static_cast<size_t>(v);
        } else if (opt == "--until-button") {
            bounds.untilButton = true;
        } else if (opt == "--no-commands") {
            commands = false;
        } else {
            return usage(("unknown option or missing value: " + opt).c_str());
        }
    }
    if (out.empty())
        return usage("--out FILE is needed");

    // From here on an interrupt ends the recording (before it starts: with nothing recorded),
    // so that the file beside the path is always removed.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    OutFile file(out);
    if (!file.ok()) {
        std::fprintf(stderr, "padx42-vpad-record: %s\n", file.error().c_str());
        return 1;
    }
    const PadOpenResult pad = openPad(kPadVendorId, kPadProductId);
    if (!pad.ok()) {
        std::fprintf(stderr, "padx42-vpad-record: %s\n",
                     padFailureText(pad, kPadVendorId, kPadProductId, userName(::getuid()))
                         .toLocal8Bit()
                         .constData());
        closePad(nullptr);
        return 1;
    }
    if (commands && (!sendPadCommand(pad.handle, PadCommand::Close) ||
                     !sendPadCommand(pad.handle, PadCommand::Sign)))
        std::fprintf(stderr, "padx42-vpad-record: the pad did not take the close and sign "
                             "commands; recording what it sends anyway\n");
    std::fprintf(stderr, "padx42-vpad-record: recording the pad %s into %s\n",
                 padIdsText(kPadVendorId, kPadProductId).toLatin1().constData(), out.c_str());
    const std::vector<std::string> comments = {
        "recorded by padx42-vpad-record from the pad " +
            padIdsText(kPadVendorId, kPadProductId).toStdString() + ", HID interface 1",
        "each line: microseconds since the report before, then the report's bytes in hex"};
    const vpad::RecordOutcome outcome =
        vpad::recordReports(pad.handle, bounds, comments, stopRequested);
    if (commands && outcome.end != vpad::RecordEnd::PadGone)
        sendPadCommand(pad.handle, PadCommand::Close);
    closePad(pad.handle);

    const std::string ended = vpad::recordEndText(outcome.end, bounds);
    if (outcome.reports == 0) {
        std::fprintf(stderr, "padx42-vpad-record: no reports recorded (%s); %s not written\n",
                     ended.c_str(), out.c_str());
        return 1;
    }
    if (!file.commit(outcome.text)) {
        std::fprintf(stderr, "padx42-vpad-record: %s\n", file.error().c_str());
        return 1;
    }
    std::fprintf(stderr, "padx42-vpad-record: %zu reports over %.3f s recorded into %s (%s)\n",
                 outcome.reports, double(outcome.durationUs) / 1e6, out.c_str(), ended.c_str());
    return 0;
}

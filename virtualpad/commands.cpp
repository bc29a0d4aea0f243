/*
 * Turns one line of text into an action on the virtual bus and a one-line answer, and turns logged
 * bus requests back into text for watchers. Commands about the connection or the whole bus are
 * handled first and need no device; the rest go on only with an id that is currently known. That
 * id comes from an "@ID" prefix, else from the connection's own target, else from the process-wide
 * default. Closing and watching are only flagged in the result, for the caller to carry out.
 */
#include "virtualpad/commands.h"
#include "virtualpad/bus.h"
#include "virtualpad/recording.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sstream>
#include <vector>

namespace vpad {
namespace {

// 0 means no device has been made the default yet. Atomic because it is read and written without
// the bus mutex.
std::atomic<DeviceId> sharedTarget{0};

// Splits on whitespace with no quoting, so a path containing a space becomes several words and is
// refused as wrong arguments. A blank line gives an empty vector.
std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// Succeeds only if the whole text is a number within min..max; *value is untouched otherwise. Base
// 0 lets the prefix choose the radix: "16", "0x10" and "020" all give 16, while "08" fails because
// parsing stops after the 0.
bool toNumber(const std::string &text, long min, long max, long *value)
{
    try {
        size_t used = 0;
        const long v = std::stol(text, &used, 0);
        if (used != text.size() || v < min || v > max)
            return false;
        *value = v;
        // std::stol throws on text without digits and on values too big for a long; both count as
        // "not a number" here.
        return true;
    } catch (...) {
        return false;
    }
}

// Reads the words from index from on as hex bytes without prefix: "5 ff" gives 05 ff. No bytes at
// all is a failure too, so callers get their usage error for a missing list.
bool toBytes(const std::vector<std::string> &w, size_t from, std::vector<uint8_t> *out)
{
    for (size_t i = from; i < w.size(); ++i) {
        long v;
        // The length limit refuses words such as "001", which the range check alone would let
        // through.
        if (w[i].size() > 2 || !toNumber("0x" + w[i], 0, 255, &v))
            return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return !out->empty();
}

std::string hex(const std::vector<uint8_t> &bytes)
{
    std::string out;
    // Room for the separating space, two digits and the terminating null.
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%s%02x", out.empty() ? "" : " ", v);
        out += b;
    }
    return out;
}

std::string hex16(uint16_t v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v);
    return b;
}

CommandResult ok(const std::string &text = "")
{
    return CommandResult{text.empty() ? "ok" : "ok " + text};
}

CommandResult error(const std::string &text)
{
    return CommandResult{"error " + text};
}

// A claim is tested first, so a claimed interface reads "claimed" whatever its driver state.
std::string interfaceState(DeviceId id, int number)
{
    if (claimed(id, number))
        return "claimed";
    return driverBound(id, number) ? "bound" : "free";
}

std::string describe(DeviceId id)
{
    std::string out = std::to_string(id) + (isPlugged(id) ? " plugged" : " unplugged");
    if (isOpen(id))
        out += " open";
    // Interface 0's path up to its first colon, which leaves the part that names the device rather
    // than the interface.
    return out + " " + hidPath(id, 0).substr(0, hidPath(id, 0).find(':'));
}

const char *helpText =
    "commands: list, plug [LAYOUT], use ID, unplug, replug, reset, pen X Y P, "
    "button CL|OK|CNCL, report HEX..., report-if N HEX..., play PATH [RATE], replay PATH, "
    "sync [MS], "
    "fault control refused|timeout|none, fault submit, refuse-open on|off, "
    "feature-reply ID HEX..., state, watch [verbose], quit; prefix @ID to address a device";

// Expects a non-empty w and an id the caller has checked. Most branches test the word count along
// with the name, so "pen 1 2" matches none of them and ends in the general error at the bottom
// instead of the usage text.
CommandResult deviceCommand(DeviceId id, const std::vector<std::string> &w)
{
    const std::string &cmd = w[0];
    const size_t n = w.size();
    if (cmd == "unplug" && n == 1) {
        unplug(id);
        return ok();
    }
    if (cmd == "replug" && n == 1) {
        replug(id);
        return ok();
    }
    if (cmd == "pen" && n == 4) {
        long x, y, p;
        if (!toNumber(w[1], 0, 65535, &x) || !toNumber(w[2], 0, 65535, &y) ||
            !toNumber(w[3], 0, 65535, &p))
            return error("usage: pen X Y P (0..65535)");
        // Pen and button reports go to interface 1. The call may block for up to roomWaitMs while
        // the device-side queue is full.
        return detail::sendReportWhenRoom(id, 1,
                                          penReport(static_cast<uint16_t>(x),
                                                    static_cast<uint16_t>(y),
                                                    static_cast<uint16_t>(p)),
                                          detail::roomWaitMs)
                   ? ok()
                   : error("report not sent");
    }
    if (cmd == "sync" && (n == 1 || n == 2)) {
        long ms = 5000;
        if (n == 2 && !toNumber(w[1], 0, 600000, &ms))
            return error("usage: sync [MS]");
        return waitForHostIdle(id, 1, static_cast<int>(ms))
                   ? ok()
                   : error("the host has not taken every report");
    }
    if (cmd == "button" && n == 2) {
        const Button b = w[1] == "CL"   ? Button::Clear
                         : w[1] == "OK" ? Button::Confirm
                                        : Button::Cancel;
        // The choice above maps every unknown word to Cancel, so this check must come before
        // anything is sent.
        if (w[1] != "CL" && w[1] != "OK" && w[1] != "CNCL")
            return error("usage: button CL|OK|CNCL");
        return detail::sendReportWhenRoom(id, 1, buttonReport(b), detail::roomWaitMs)
                   ? ok()
                   : error("report not sent");
    }
    if (cmd == "report" || cmd == "report-if") {
        // Plain "report" goes to interface 1 and its bytes start at word 1; "report-if" takes the
        // interface from word 1, so its bytes start at word 2.
        long number = 1;
        size_t first = 1;
        if (cmd == "report-if" && (n < 2 || !toNumber(w[1], 0, 255, &number)))
            return error("usage: report-if N HEX...");
        first = cmd == "report-if" ? 2 : 1;
        std::vector<uint8_t> bytes;
        if (!toBytes(w, first, &bytes))
            return error("usage: " + cmd + (cmd == "report" ? "" : " N") + " HEX...");
        return detail::sendReportWhenRoom(id, static_cast<int>(number), bytes, detail::roomWaitMs)
                   ? ok()
                   : error("report not sent");
    }
    if (cmd == "play" && (n == 2 || n == 3)) {
        long rate = 200;
        if (n == 3 && !toNumber(w[2], 1, 100000, &rate))
            return error("usage: play PATH [RATE]");
        return playStrokes(id, w[1], static_cast<double>(rate)) ? ok("played")
                                                                : error("play failed");
    }
    if (cmd == "replay" && n == 2) {
        std::string why;
        size_t sent = 0;
        return replayRecording(id, w[1], &why, &sent)
                   ? ok("replayed " + std::to_string(sent) + " reports")
                   : error("replay: " + why);
    }
    if (cmd == "fault" && n == 3 && w[1] == "control") {
        if (w[2] == "refused")
            setControlFault(id, Fault::Refused);
        else if (w[2] == "timeout")
            setControlFault(id, Fault::Timeout);
        else if (w[2] == "none")
            setControlFault(id, Fault::None);
        else
            return error("usage: fault control refused|timeout|none");
        return ok();
    }
    if (cmd == "fault" && n == 2 && w[1] == "submit") {
        failNextSubmit(id);
        return ok();
    }
    if (cmd == "refuse-open" && n == 2 && (w[1] == "on" || w[1] == "off")) {
        setOpenRefused(id, w[1] == "on");
        return ok();
    }
    if (cmd == "feature-reply" && n >= 3) {
        long reportId;
        std::vector<uint8_t> bytes;
        // The report ID is hex without a prefix, like the bytes after it: "feature-reply 10 ..."
        // sets the reply for report 16.
        if (!toNumber("0x" + w[1], 0, 255, &reportId) || !toBytes(w, 2, &bytes))
            return error("usage: feature-reply ID HEX...");
        setFeatureReply(id, static_cast<uint8_t>(reportId), bytes);
        return ok();
    }
    if (cmd == "state" && n == 1) {
        std::string out = describe(id);
        const std::optional<DeviceLayout> layout = layoutOf(id);
        // Interface states are listed only while the device is plugged in, as in "if0=bound
        // if1=claimed".
        if (isPlugged(id) && layout) {
            for (const Interface &i : layout->interfaces)
                out += " if" + std::to_string(i.number) + "=" + interfaceState(id, i.number);
        }
        return ok(out);
    }
    if (cmd == "watch" && (n == 1 || (n == 2 && w[1] == "verbose"))) {
        // Nothing is streamed here. The id is kept in the result because an "@ID" prefix may have
        // chosen a device other than the connection's target.
        CommandResult r = ok("watching " + std::to_string(id));
        r.watch = true;
        r.verbose = n == 2;
        r.watched = id;
        return r;
    }
    return error("unknown command or arguments: " + cmd + " (try help)");
}

} // namespace

DeviceId defaultTarget()
{
    return sharedTarget.load();
}

void setDefaultTarget(DeviceId id)
{
    sharedTarget.store(id);
}

CommandResult runCommand(CommandTarget &target, const std::string &line)
{
    std::vector<std::string> w = words(line);
    // The connection's own choice wins over the shared default; an "@ID" prefix overrides both,
    // for this line only.
    DeviceId id = target.device != 0 ? target.device : defaultTarget();
    if (!w.empty() && w[0].size() > 1 && w[0][0] == '@') {
        long v;
        if (!toNumber(w[0].substr(1), 1, 1 << 30, &v))
            return error("bad device id " + w[0]);
        id = static_cast<DeviceId>(v);
        w.erase(w.begin());
    }
    if (w.empty())
        return error("empty command (try help)");
    // Taken after the prefix is erased: the erase shifts the words, so an earlier reference would
    // not name the command.
    const std::string &cmd = w[0];
    if (cmd == "help")
        return ok(helpText);
    if (cmd == "quit") {
        CommandResult r = ok("bye");
        r.close = true;
        return r;
    }
    if (cmd == "list") {
        std::string out;
        for (DeviceId d : devices())
            out += (out.empty() ? "" : "; ") + describe(d);
        return ok(out.empty() ? "no devices" : out);
    }
    if (cmd == "reset") {
        reset();
        // Both targets are cleared, so later commands report that no device is plugged until a new
        // one is chosen.
        setDefaultTarget(0);
        target.device = 0;
        return ok();
    }
    if (cmd == "plug") {
        const std::string name = w.size() > 1 ? w[1] : "pad";
        std::optional<DeviceLayout> layout = DeviceLayout::named(name);
        if (!layout || w.size() > 2) {
            std::string known;
            for (const std::string &k : DeviceLayout::names())
                known += (known.empty() ? "" : "|") + k;
            return error("usage: plug [" + known + "]");
        }
        const DeviceId plugged = plug(*layout);
        // The new device becomes the default, and this connection drops its "use" choice to follow
        // it. Other connections that chose a device keep theirs.
        setDefaultTarget(plugged);
        target.device = 0;
        return ok(std::to_string(plugged));
    }
    if (cmd == "use") {
        long v;
        if (w.size() != 2 || !toNumber(w[1], 1, 1 << 30, &v))
            return error("usage: use ID");
        const std::vector<DeviceId> known = devices();
        if (std::find(known.begin(), known.end(), v) == known.end())
            return error("no device " + w[1]);
        target.device = static_cast<DeviceId>(v);
        return ok(w[1]);
    }
    const std::vector<DeviceId> known = devices();
    if (id == 0)
        return error("no device plugged");
    // A remembered id can be stale, for instance after another connection ran "reset".
    if (std::find(known.begin(), known.end(), id) == known.end())
        return error("no device " + std::to_string(id));
    return deviceCommand(id, w);
}

// Failed requests get their outcome in brackets at the end; "open-refused" returns early, as its
// name already tells the outcome.
std::string eventLine(const Request &r, bool verbose)
{
    std::string line;
    const std::string n = std::to_string(r.interface);
    switch (r.kind) {
    case Request::Opened:
        line = "opened";
        break;
    case Request::Closed:
        line = "closed";
        break;
    case Request::OpenRefused:
        return "open-refused";
    case Request::DriverDetached:
        line = "detached " + n;
        break;
    case Request::DriverAttached:
        line = "attached " + n;
        break;
    case Request::Claimed:
        line = "claimed " + n;
        break;
    case Request::Released:
        line = "released " + n;
        break;
    case Request::InterruptOut:
        line = "out " + hex(r.data);
        break;
    case Request::Control: {
        // Bits 5 and 6 of bmRequestType hold the request type, and 0x20 is class. The high byte of
        // wValue is the report type and the low byte the report ID: a GET_REPORT with 0x0305
        // prints "get-feature 05".
        const bool classRequest = (r.bmRequestType & 0x60) == 0x20;
        const int type = r.wValue >> 8;
        // Index 0 is only a filler, as both uses below require a type of 1 to 3.
        const char *types[] = {"?", "input", "output", "feature"};
        if (classRequest && r.bRequest == 0x09 && type >= 1 && type <= 3) {
            line = (type == 3 ? std::string("feature") : std::string("set-") + types[type]) + " " +
                   hex(r.data);
        } else if (classRequest && r.bRequest == 0x01 && type >= 1 && type <= 3) {
            line = std::string("get-") + types[type] + " " + hex({uint8_t(r.wValue & 0xff)});
        } else {
            // Other non-class requests are hidden along with the standard ones, even when they
            // failed.
            if (!classRequest && !verbose)
                return "";
            line = "control " + hex({r.bmRequestType, r.bRequest}) + " " + hex16(r.wValue) + " " +
                   hex16(r.wIndex) + " " + std::to_string(r.wLength);
        }
        break;
    }
    }
    if (r.result == LIBUSB_ERROR_PIPE)
        return line + " (refused)";
    if (r.result == LIBUSB_ERROR_TIMEOUT)
        return line + " (timeout)";
    // Zero and positive results, such as a transferred byte count, add nothing to the line.
    return r.result < 0 ? line + " (error " + std::to_string(r.result) + ")" : line;
}

} // namespace vpad

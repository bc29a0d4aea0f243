// A stand-in host for the control socket tests: plain hidapi, linked as any program is, so the
// virtual pad reaches it only through LD_PRELOAD. Waits for "go" on stdin, lists the pad,
// opens interface 1, sends feature report 06 01, then prints each report it reads; a button
// report makes it send feature report 06 02. Ends when a read fails or after --seconds.
//
// Output lines: "list IFACE PATH", "opened" | "open-failed", "feature RESULT",
// "report HEX...", "read -1", "closed".

#include <hidapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <poll.h>
#include <unistd.h>

namespace {

void say(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool waitForGo(int seconds)
{
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, seconds * 1000) <= 0)
        return false;
    char line[16] = {};
    return std::fgets(line, sizeof line, stdin) != nullptr && std::strncmp(line, "go", 2) == 0;
}

int sendFeature(hid_device *dev, unsigned char command)
{
    unsigned char report[10] = {0x06, command};
    const int n = hid_send_feature_report(dev, report, sizeof report);
    say("feature " + std::to_string(n));
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    const int seconds =
        argc > 2 && std::strcmp(argv[1], "--seconds") == 0 ? std::atoi(argv[2]) : 30;
    if (!waitForGo(seconds))
        return 4;
    const unsigned short vid = PADX42_PROBE_VID, pid = PADX42_PROBE_PID;
    std::string path;
    hid_device_info *list = hid_enumerate(vid, pid);
    for (hid_device_info *d = list; d != nullptr; d = d->next) {
        say("list " + std::to_string(d->interface_number) + " " + d->path);
        if (d->interface_number == 1 && path.empty())
            path = d->path;
    }
    hid_free_enumeration(list);
    hid_device *dev = path.empty() ? nullptr : hid_open_path(path.c_str());
    if (dev == nullptr) {
        say("open-failed");
        hid_exit();
        return 3;
    }
    say("opened");
    sendFeature(dev, 0x01);

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        unsigned char buf[64];
        const int n = hid_read_timeout(dev, buf, sizeof buf, 200);
        if (n < 0) {
            say("read -1");
            break;
        }
        if (n == 0)
            continue;
        std::string line = "report";
        char hex[4];
        for (int i = 0; i < n; ++i) {
            std::snprintf(hex, sizeof hex, " %02x", buf[i]);
            line += hex;
        }
        say(line);
        if (n >= 2 && buf[0] == 0x02 && buf[1] == 0x80)
            sendFeature(dev, 0x02);
    }
    hid_close(dev);
    say("closed");
    hid_exit();
    return 0;
}

// padx42-vpadctl: sends one command to the virtual pad's control socket and prints the answer,
// or with "watch" prints the device's event lines until interrupted or --seconds run out.
//
// Exit codes: 0 ok, 1 the server answered with an error, 2 no server or no answer, or a socket
// that is not this user's (see socket_path.h), 64 usage.

#include "virtualpad/socket_path.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A signal handler may portably write only an object of this kind; the main loop reads it before
// each wait.
volatile std::sig_atomic_t interrupted = 0;

void onSignal(int)
{
    interrupted = 1;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: padx42-vpadctl [--socket PATH] [--seconds N] [--timeout S] COMMAND...\n"
                 "  sends COMMAND (e.g. \"pen 100 200 300\", \"unplug\", \"help\") and prints\n"
                 "  the answer; \"watch [verbose]\" prints events until interrupted or N s.\n");
    return 64;
}

int connectTo(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the closing zero. On Linux it has 108 bytes, so a path of 107 fits
    // and one of 108 is refused instead of cut.
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char **argv)
{
    std::string path = vpad::defaultSocketPath();
    // A negative limit means none: events run without end by default, while the answer is awaited
    // for 120 seconds.
    double seconds = -1, timeout = 120;
    int i = 1;
    // Options stop at the first word without "--"; everything from there on is the command, so
    // "watch --seconds 5" sends all three words.
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        const std::string opt = argv[i];
        if (i + 1 >= argc)
            return usage();
        if (opt == "--socket")
            path = argv[++i];
        else if (opt == "--seconds")
            seconds = std::atof(argv[++i]);
        else if (opt == "--timeout")
            timeout = std::atof(argv[++i]);
        else
            return usage();
    }
    if (i >= argc)
        return usage();
    std::string command;
    for (; i < argc; ++i)
        command += (command.empty() ? "" : " ") + std::string(argv[i]);
    // Decides whether reading goes on after the answer. A " watch" later in the line counts too,
    // not just one at its start.
    const bool watch = command == "watch" || command.rfind("watch ", 0) == 0 ||
                       command.find(" watch") != std::string::npos;

    // Commands (pen lines: a signature) go only to a socket of this user's own or root's.
    std::string problem = vpad::checkSocketPlace(path, ::getuid(), false);
    if (!problem.empty()) {
        std::fprintf(stderr, "padx42-vpadctl: not using %s: %s\n", path.c_str(), problem.c_str());
        return 2;
    }
    const int fd = connectTo(path);
    if (fd < 0) {
        std::fprintf(stderr, "padx42-vpadctl: no virtual pad at %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return 2;
    }
    // The place was checked before connecting; this checks who holds the other end, and must come
    // before the first byte is sent.
    problem = vpad::checkSocketPeer(fd, ::getuid());
    if (!problem.empty()) {
        std::fprintf(stderr, "padx42-vpadctl: not using %s: %s\n", path.c_str(), problem.c_str());
        ::close(fd);
        return 2;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // MSG_NOSIGNAL covers only the send below. This also covers stdout: when its reader has gone,
    // a write fails instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    command += "\n";
    if (::send(fd, command.data(), command.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(command.size())) {
        std::fprintf(stderr, "padx42-vpadctl: cannot send to %s\n", path.c_str());
        return 2;
    }

    // The first line is the answer; in watch mode the event lines follow it.
    using Clock = std::chrono::steady_clock;
    // Both limits count from here, so with --seconds 10 and an answer after 2 seconds, events are
    // printed for 8 more.
    const auto start = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    std::string pending;
    bool answered = false;
    int status = 2;
    while (!interrupted) {
        const double limit = answered ? seconds : timeout;
        if (limit >= 0 && elapsed() >= limit)
            break;
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 100 ms, so that an interrupt or a passed limit is noticed soon even
        // when the server is silent.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        pending.append(chunk, static_cast<size_t>(n));
        // A chunk may end inside a line: from "ok\nopen" this prints "ok" and keeps "open" until
        // its newline arrives.
        for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
            if (!answered) {
                answered = true;
                status = line.rfind("ok", 0) == 0 ? 0 : 1;
            }
        }
        // Checked after the whole chunk is printed. A watch the server refused ends here, since no
        // events will follow.
        if (answered && (!watch || status != 0))
            break;
    }
    ::close(fd);
    if (!answered)
        std::fprintf(stderr, "padx42-vpadctl: no answer from %s\n", path.c_str());
    // Still 2 if no answer came; a watch that was accepted and then interrupted returns 0.
    return status;
}

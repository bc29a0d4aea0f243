// The control socket server. One acceptor thread; each connection runs on a detached thread of
// its own, so a blocking play on one connection does not hold up the others. Threads poll with
// a short timeout so that stopControlServer ends them without signals.

#include "virtualpad/control_server.h"

#include "virtualpad/bus.h"
#include "virtualpad/commands.h"
#include "virtualpad/socket_path.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vpad {
namespace {

constexpr int pollMs = 200;
constexpr size_t maxLine = 4096;

struct Server
{
    std::string path;
    int listenFd = -1;
    ino_t inode = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::mutex mutex;
    std::condition_variable idle;
    std::set<int> connections;              // guarded by mutex
    std::map<int, uint64_t> watcherCursors; // guarded by mutex; journal position sent so far
};

std::mutex serverMutex;
Server *server = nullptr; // guarded by serverMutex; kept alive while threads may run

bool sendAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Waits up to pollMs for input. 1: readable, 0: nothing yet, -1: hung up or failed.
int waitReadable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, pollMs);
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    if (r == 0)
        return 0;
    return (p.revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
}

// Streams the watched device's requests from the journal position cursor on, until the client
// hangs up or the server stops.
void streamEvents(Server &s, int fd, const CommandResult &watch, uint64_t cursor)
{
    auto publish = [&](uint64_t sent) {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (sent == 0)
            s.watcherCursors.erase(fd);
        else
            s.watcherCursors[fd] = sent;
        s.idle.notify_all();
    };
    publish(cursor);
    while (!s.stopping) {
        for (const detail::JournalEntry &e : detail::readJournal(cursor, pollMs)) {
            if (e.device != watch.watched)
                continue;
            const std::string line = eventLine(e.request, watch.verbose);
            if (!line.empty() && !sendAll(fd, line + "\n")) {
                publish(0);
                return;
            }
        }
        publish(cursor);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
            char sink[256];
            if (::recv(fd, sink, sizeof sink, 0) <= 0)
                return; // input after watch is ignored; end of input ends the stream
        }
    }
}

void serve(Server &s, int fd)
{
    CommandTarget target;
    std::string buffer;
    bool open = true;
    while (open && !s.stopping) {
        const int ready = waitReadable(fd);
        if (ready < 0)
            break;
        if (ready == 0)
            continue;
        char chunk[512];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        buffer.append(chunk, static_cast<size_t>(n));
        for (size_t eol; open && (eol = buffer.find('\n')) != std::string::npos;) {
            std::string line = buffer.substr(0, eol);
            buffer.erase(0, eol + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const CommandResult r = runCommand(target, line);
            // A watch streams from before its answer: a client that acts once it has the answer
            // sees every event that its act causes.
            const uint64_t cursor = r.watch ? detail::journalEnd() : 0;
            open = sendAll(fd, r.answer + "\n") && !r.close;
            if (open && r.watch) {
                streamEvents(s, fd, r, cursor);
                open = false;
            }
        }
        if (open && buffer.size() > maxLine) {
            sendAll(fd, "error line too long\n");
            open = false;
        }
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    s.connections.erase(fd);
    ::close(fd);
    s.idle.notify_all();
}

void acceptLoop(Server &s)
{
    while (!s.stopping) {
        if (waitReadable(s.listenFd) <= 0)
            continue;
        const int fd = ::accept4(s.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // The socket is 0600; root aside, only this user's programs get this far. A program of
        // another user that does (through a socket passed on, say) is not served.
        if (!checkSocketPeer(fd, ::getuid()).empty()) {
            ::close(fd);
            continue;
        }
        std::lock_guard<std::mutex> lock(s.mutex);
        s.connections.insert(fd);
        std::thread([&s, fd] { serve(s, fd); }).detach();
    }
}

bool fail(std::string *error, const std::string &text)
{
    if (error != nullptr)
        *error = text;
    return false;
}

bool fillAddress(const std::string &path, sockaddr_un *addr)
{
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr->sun_path)
        return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

const sockaddr *asSockaddr(const sockaddr_un *addr)
{
    return reinterpret_cast<const sockaddr *>(addr);
}

} // namespace

bool startControlServer(const std::string &path, std::string *error)
{
    std::lock_guard<std::mutex> lock(serverMutex);
    if (server != nullptr)
        return fail(error, "the control server already runs at " + server->path);
    sockaddr_un addr;
    if (!fillAddress(path, &addr))
        return fail(error, "socket path too long or empty: " + path);

    // Never a socket, or a folder, of another user's: the pen lines that come in are a
    // signature. The private folder is made here when it is the one to use.
    const std::string problem = checkSocketPlace(path, ::getuid(), true);
    if (!problem.empty())
        return fail(error, problem);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return fail(error, path + " exists and is not a socket");
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 && ::connect(probe, asSockaddr(&addr), sizeof addr) == 0;
        if (probe >= 0)
            ::close(probe);
        if (live)
            return fail(error, "another virtual pad already listens at " + path);
        ::unlink(path.c_str());
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(error, std::string("socket: ") + std::strerror(errno));
    // Linux gives the socket file the mode of the unbound socket: no window with wider access.
    ::fchmod(fd, 0600);
    if (::bind(fd, asSockaddr(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::listen(fd, 16) != 0 || ::stat(path.c_str(), &st) != 0) {
        const std::string reason = std::strerror(errno);
        ::close(fd);
        return fail(error, "cannot listen at " + path + ": " + reason);
    }
    auto *s = new Server;
    s->path = path;
    s->listenFd = fd;
    s->inode = st.st_ino;
    s->acceptor = std::thread([s] { acceptLoop(*s); });
    server = s;
    return true;
}

void stopControlServer()
{
    Server *s;
    {
        std::lock_guard<std::mutex> lock(serverMutex);
        s = server;
        server = nullptr;
    }
    if (s == nullptr)
        return;
    s->stopping = true;
    s->acceptor.join();
    {
        std::unique_lock<std::mutex> lock(s->mutex);
        for (int fd : s->connections)
            ::shutdown(fd, SHUT_RDWR);
        s->idle.wait(lock, [s] { return s->connections.empty(); });
    }
    struct stat st;
    if (::stat(s->path.c_str(), &st) == 0 && st.st_ino == s->inode)
        ::unlink(s->path.c_str());
    ::close(s->listenFd);
    delete s;
}

void finishControlServer()
{
    std::lock_guard<std::mutex> lock(serverMutex);
    if (server != nullptr) {
        // The last requests before exit (typically the close) still reach the watchers.
        const uint64_t end = detail::journalEnd();
        std::unique_lock<std::mutex> watchers(server->mutex);
        server->idle.wait_for(watchers, std::chrono::seconds(1), [&] {
            for (const auto &entry : server->watcherCursors) {
                if (entry.second < end)
                    return false;
            }
            return true;
        });
    }
    struct stat st;
    if (server != nullptr && ::stat(server->path.c_str(), &st) == 0 && st.st_ino == server->inode)
        ::unlink(server->path.c_str());
}

} // namespace vpad

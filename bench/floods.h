#pragma once

// Floods of other programs at the service's port, each on threads of its own so that their
// sending takes nothing from the measuring thread. Each stops when told (or destroyed) within
// some 50 ms, also when the service reads nothing of it.

#include "tests/common/rawpage.h"

#include <QByteArray>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace floods {

// A connection to the service on loopback; -1 when none was made within timeoutMs (a full
// listen queue drops the connection's first packets, and a blocking connect would wait minutes).
inline int connectToService(quint16 port, int timeoutMs = 5000)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd entry = {fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        connected = ::poll(&entry, 1, timeoutMs) == 1 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    if (connected)
        return fd;
    ::close(fd);
    return -1;
}

// Writes all of bytes unless told to stop; false when stopped or the connection failed.
inline bool writeAll(int fd, const QByteArray &bytes, const std::atomic<bool> &stop)
{
    const char *at = bytes.constData();
    size_t left = size_t(bytes.size());
    while (left > 0 && !stop) {
        const ssize_t n = ::send(fd, at, left, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            at += n;
            left -= size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        pollfd entry = {fd, POLLOUT, 0};
        ::poll(&entry, 1, 50);
    }
    return left == 0;
}

// Connections opened and closed again at once, as fast as each thread can: what the listen
// backlog holds for the pages that come meanwhile.
class ConnectFlood
{
public:
    ConnectFlood(quint16 port, int threads)
    {
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([this, port] {
                while (!stop) {
                    const int fd = connectToService(port, 50);
                    if (fd >= 0) {
                        ::close(fd);
                        ++connects;
                    }
                }
            });
    }
    ~ConnectFlood()
    {
        stop = true;
        for (std::thread &t : workers)
            t.join();
    }
    std::atomic<long> connects{0};

private:
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
};

// A page of the first protocol that sends messages of messageBytes over and over, each in
// frames that end inside a character (every character is three bytes; each frame is a multiple
// of three plus one): what the frame mender of Qt 6 would have to mend.
class SplitCharacterFlood
{
public:
    SplitCharacterFlood(quint16 port, int messageBytes)
        : worker([this, port, messageBytes] {
              const int fd = connectToService(port);
              if (fd < 0)
                  return;
              const QByteArray handshake =
                  "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n";
              bool ok = writeAll(fd, handshake, stop);
              char answer[512];
              pollfd entry = {fd, POLLIN, 0};
              ok = ok && ::poll(&entry, 1, 5000) == 1 && ::read(fd, answer, sizeof answer) > 0;
              QByteArray text;
              while (text.size() + 3 <= messageBytes)
                  text += "\xe4\xb8\xad"; // one character, three bytes
              const int frameBytes = 3 * 21845 + 1;
              QByteArray message;
              for (int at = 0; at < text.size(); at += frameBytes) {
                  const QByteArray part = text.mid(at, frameBytes);
                  message +=
                      RawPage::frameHeader(at == 0 ? RawPage::Text : RawPage::Continuation,
                                           at + frameBytes >= text.size(), quint64(part.size())) +
                      part;
              }
              while (ok && !stop) {
                  ok = writeAll(fd, message, stop);
                  if (ok)
                      ++messages;
              }
              ::close(fd);
          })
    {
    }
    ~SplitCharacterFlood()
    {
        stop = true;
        worker.join();
    }
    std::atomic<int> messages{0};

private:
    std::atomic<bool> stop{false};
    std::thread worker;
};

} // namespace floods

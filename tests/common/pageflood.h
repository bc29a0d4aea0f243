#pragma once

// A page that floods the service with tiny messages, for the tests and the benchmarks.

#include "tests/common/rawpage.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// A busy page of its own thread, so that its sending takes nothing from the measuring: opens
// ws://127.0.0.1:12349/?xxx... (7,000 characters) and sends count one-byte text messages, ten a
// millisecond, reading nothing, then closes.
class PageFlood
{
public:
    explicit PageFlood(int count)
        : thread([this, count] {
              const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
              sockaddr_in addr{};
              addr.sin_family = AF_INET;
              addr.sin_port = htons(12349);
              addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
              if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
                  ::close(fd);
                  done = true;
                  return;
              }
              const QByteArray handshake =
                  "GET /?" + QByteArray(6978, 'x') +
                  " HTTP/1.1\r\nHost: 127.0.0.1:12349\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n";
              bool ok =
                  ::write(fd, handshake.constData(), size_t(handshake.size())) == handshake.size();
              char answer[512];
              ok = ok && ::read(fd, answer, sizeof answer) > 0; // the 101, in one piece here
              const QByteArray frame = RawPage::frameHeader(RawPage::Text, true, 1) + "a";
              QByteArray ten;
              for (int i = 0; i < 10; ++i)
                  ten += frame;
              for (int i = 0; ok && i < count / 10; ++i) {
                  ok = ::write(fd, ten.constData(), size_t(ten.size())) == ten.size();
                  sent += 10;
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
              ::close(fd);
              done = true;
          })
    {
    }
    ~PageFlood() { thread.join(); }
    std::atomic<int> sent{0};
    std::atomic<bool> done{false};

private:
    std::thread thread;
};

#include "capture/inkfeed.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

InkFeed::InkFeed() : eventFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

InkFeed::~InkFeed()
{
    if (eventFd >= 0)
        ::close(eventFd);
}

bool InkFeed::push(const InkEntry &entry)
{
    const uint32_t write = writeIndex.load(std::memory_order_relaxed);
    const uint32_t room = entry.kind == InkEntry::Pen ? kCapacity - kMarkRoom : kCapacity;
    if (write - readIndex.load(std::memory_order_acquire) >= room) {
        lostCount.fetch_add(1, std::memory_order_relaxed);
        if (entry.kind == InkEntry::Pen && lostPens != UINT32_MAX)
            ++lostPens;
        return false;
    }
    InkEntry &slot = ring[write % kCapacity];
    slot = entry;
    slot.lostBefore = lostPens;
    lostPens = 0;
    // Sequentially consistent, as are arm() and empty(): the main thread arms and then looks at
    // the ring, the reader writes the ring and then looks at the arm, so one of them always sees
    // the other and no wake-up is lost. Only the push after an arm() pays for the system call.
    writeIndex.store(write + 1);
    if (wakeArmed.load() && wakeArmed.exchange(false))
        wake();
    return true;
}

bool InkFeed::pop(InkEntry &entry)
{
    const uint32_t read = readIndex.load(std::memory_order_relaxed);
    if (read == writeIndex.load(std::memory_order_acquire))
        return false;
    entry = ring[read % kCapacity];
    readIndex.store(read + 1, std::memory_order_release);
    return true;
}

bool InkFeed::empty() const
{
    return readIndex.load(std::memory_order_relaxed) == writeIndex.load();
}

void InkFeed::wake()
{
    const uint64_t one = 1;
    // Non-blocking: at worst the counter is already set, which is all a wake-up needs.
    while (::write(eventFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void InkFeed::takeWake()
{
    uint64_t count = 0;
    while (::read(eventFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

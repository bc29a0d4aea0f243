#pragma once

#include <atomic>
#include <cstdint>

// How the reader thread hands the pen reports it handles, and the clears of its canvas, to the
// main thread while a protocol-2 page is active: one fixed ring of entries, one producer (the
// reader) and one consumer (the main thread), no lock and no allocation after start-up.
//
// The reader pushes an entry with a few plain stores and one release store of its write index;
// the main thread pops with one acquire load. A push never waits: when the ring is full the entry
// is left out and counted (lost()). Pen reports fill the ring only up to kMarkRoom entries short
// of its end, so that the marks (a start, a confirm, a clear) still fit when pen reports have
// filled it: a mark is lost only after kMarkRoom marks have waited untaken. Each entry pushed
// says how many pen reports were left out just before it, so the consumer knows to which
// signing each loss belongs. The main thread asks for a wake-up by arming it; the reader's
// next push after that writes once to an eventfd that the main thread watches, so a report reaches
// the main thread at once without the main thread polling and without the reader calling into Qt.
//
// What the main thread asks of the reader (to turn the feed on, to clear) goes through the pad
// session's requests (PadRequests), not through the feed.

struct InkEntry
{
    enum Kind : uint8_t {
        Pen,       // a pen report: x, y, pressure as decoded, ns its steady-clock time
        Attached,  // the feed was turned on for generation `ns`
        Started,   // a signing began (canvas cleared, no previous point) for generation `ns`
        Cleared,   // the canvas was cleared; `reason` says by what
        Confirmed, // the confirm button: the canvas as it was is the signature (then cleared)
    };
    enum Reason : uint8_t { ByButton, ByPage, ByCancel, ByRequest };

    int64_t ns = 0;
    uint16_t x = 0, y = 0, pressure = 0;
    Kind kind = Pen;
    Reason reason = ByRequest;
    // Set by push: the pen reports left out since the entry pushed before this one.
    uint32_t lostBefore = 0;
};

class InkFeed
{
public:
    // Room for some 80 s of reports at the pad's 200 reports/s, 0.8 s at 20,000/s; 384 KiB.
    static constexpr uint32_t kCapacity = 16384;
    // The last entries of the ring, which only marks may take.
    static constexpr uint32_t kMarkRoom = 1024;

    InkFeed();
    ~InkFeed();
    InkFeed(const InkFeed &) = delete;
    InkFeed &operator=(const InkFeed &) = delete;

    // Reader thread. False (and counted in lost()) when the ring is full: for a pen report, when
    // it holds kCapacity - kMarkRoom entries.
    bool push(const InkEntry &entry);
    // Main thread. False when the ring is empty.
    bool pop(InkEntry &entry);
    bool empty() const;
    // Entries pushed and not popped yet.
    uint32_t waiting() const
    {
        return writeIndex.load(std::memory_order_acquire) -
               readIndex.load(std::memory_order_acquire);
    }
    // Entries left out because the ring was full, since start-up.
    uint64_t lost() const { return lostCount.load(std::memory_order_relaxed); }

    // Main thread: the eventfd to watch (readable after a wake-up), and how to re-arm it. After
    // arm() the reader's next push makes the fd readable; takeWake() empties it.
    int wakeFd() const { return eventFd; }
    void arm() { wakeArmed.store(true); }
    void takeWake();

private:
    void wake();

    InkEntry ring[kCapacity];
    alignas(64) std::atomic<uint32_t> writeIndex{0}; // written by the reader only
    alignas(64) std::atomic<uint32_t> readIndex{0};  // written by the main thread only
    alignas(64) std::atomic<bool> wakeArmed{false};
    std::atomic<uint64_t> lostCount{0};
    uint32_t lostPens = 0; // the reader's: left out since its last push
    int eventFd = -1;
};

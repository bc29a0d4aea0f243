#pragma once

#include "pad/padconnection.h"
#include "virtualpad/vpad.h"

#include <QElapsedTimer>
#include <QRect>

#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

// The pad's side of tst_pagehandoverrace: a signer writing at the pad's 200 reports/s, every
// report numbered as the virtual pad hands it to the host.
namespace racepad {

const QRect kAreaA(80, 60, 240, 140);
const QRect kAreaB(480, 220, 240, 140);
constexpr int kReportMs = 5; // 200 reports/s
constexpr int kStrokesBeforeOk = 4;
constexpr int kStrokesOfB = 4;

inline uint16_t rawX(int x)
{
    return uint16_t((x * 10206 + 799) / 800);
}
inline uint16_t rawY(int y)
{
    return uint16_t((y * 7422 + 479) / 480);
}

using Key = std::tuple<int, int, int>; // x, y, pressure as the pad sent them

// The pad's side, on a thread of its own: one report every 5 ms for as long as it lives, the pen
// held up off the canvas between the steps a try asks for. Every report sent is kept with its
// number. B's signer writes once the pad has taken B's sign command and bReady says the service
// has taken B's start, as a signer writes once the page shows the pad ready: the reports that
// reach the host between the two are the pen held up.
class Player
{
public:
    enum Step { Hover, StrokesOfA, StrokesWhileALeaves, WaitForB, StrokesOfB, Done };

    Player(vpad::DeviceId device, std::function<bool()> bStartTaken)
        : pad(device), bReady(std::move(bStartTaken))
    {
        thread = std::thread([this] { run(); });
    }
    ~Player()
    {
        stop.store(true);
        thread.join();
    }

    // A new try: A's strokes, then `confirms` OKs. handedOver: the reports the host had when the
    // pad took A's sign command. Those are forgotten; any later one the pad may still hold, and
    // hand over as late as after B's sign command.
    void begin(int confirms, uint64_t handedOver)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto it = numbers.begin(); it != numbers.end();)
                it = it->second < handedOver ? numbers.erase(it) : std::next(it);
            oksOfA.clear();
        }
        oks.store(confirms);
        markerB.store(0);
        boundarySeen.store(false);
        step.store(StrokesOfA);
    }

    std::atomic<int> step{Hover};
    std::atomic<int> oks{0};
    std::atomic<uint64_t> markerB{0};  // requests before B's TavoStartSign; 0: not yet
    std::atomic<uint64_t> boundary{0}; // B's sign command: reports delivered before it
    std::atomic<bool> boundarySeen{false};
    std::atomic<bool> stop{false};

    // Held while a report is sent and numbered: whoever reads the numbers under it has every
    // report that could have reached the host so far.
    std::mutex mutex;
    std::map<Key, uint64_t> numbers; // each report of the try that the pad took, by its values
    std::vector<uint64_t> oksOfA;    // the numbers of A's OK presses that the pad took

private:
    // The report's number; none when the OS driver consumed it while the pad was closed, or it
    // was refused.
    std::optional<uint64_t> send(const std::vector<uint8_t> &report, const Key *key)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const uint64_t before = vpad::reportsTaken(pad, 1);
        vpad::sendReport(pad, 1, report);
        if (vpad::reportsTaken(pad, 1) != before + 1)
            return std::nullopt;
        if (key)
            numbers[*key] = before;
        return before;
    }
    void confirmOfA()
    {
        if (const std::optional<uint64_t> number =
                send(vpad::buttonReport(vpad::Button::Confirm), nullptr)) {
            std::lock_guard<std::mutex> lock(mutex);
            oksOfA.push_back(*number);
        }
    }
    void pen(const QRect &area, bool pressing)
    {
        const int x = area.left() + (area.width() * (count % 24)) / 24;
        const int y = area.top() + ((count % 2) ? area.height() : 0);
        const int pressure = pressing ? 300 + (count % 600) : 0;
        const Key key{rawX(x), rawY(y), pressure};
        send(vpad::penReport(rawX(x), rawY(y), uint16_t(pressure)), &key);
        ++count;
    }
    void hover()
    {
        // Off the canvas (y 410 and below): never drawn, but inked and numbered.
        const Key key{100 + count % 9000, 7000, 0};
        send(vpad::penReport(uint16_t(100 + count % 9000), 7000, 0), &key);
        ++count;
    }

    // Whether the pad has taken B's sign command; sets the boundary when it has.
    bool bSignTaken()
    {
        const uint64_t marker = markerB.load();
        if (marker == 0)
            return false;
        for (const vpad::Request &r : vpad::requestsSince(pad, marker)) {
            if (r.kind == vpad::Request::Control && r.bRequest == 0x09 && r.result >= 0 &&
                r.data.size() > 1 && r.data[0] == 0x06 && r.data[1] == 0x01) {
                boundary.store(r.reportsDelivered);
                boundarySeen.store(true);
                return true;
            }
        }
        return false;
    }

    void run()
    {
        int inStep = 0;
        int last = Hover;
        while (!stop.load()) {
            const int now = step.load();
            inStep = now == last ? inStep + 1 : 0;
            last = now;
            switch (now) {
            case StrokesOfA:
                pen(kAreaA, true);
                if (inStep + 1 == kStrokesBeforeOk) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(kReportMs));
                    if (oks.load() >= 1)
                        confirmOfA();
                    if (oks.load() >= 2) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        confirmOfA();
                    }
                    step.store(StrokesWhileALeaves);
                    last = StrokesWhileALeaves;
                    inStep = 0;
                }
                break;
            case StrokesWhileALeaves:
                // The signer writes on while A goes.
                pen(kAreaA, true);
                break;
            case WaitForB:
                if (bSignTaken() && bReady()) {
                    step.store(StrokesOfB);
                    last = StrokesOfB;
                    inStep = 0;
                    pen(kAreaB, true);
                } else {
                    hover();
                }
                break;
            case StrokesOfB:
                if (inStep < kStrokesOfB - 1) {
                    pen(kAreaB, true);
                } else if (inStep == kStrokesOfB - 1) {
                    pen(kAreaB, false);
                } else {
                    send(vpad::buttonReport(vpad::Button::Confirm), nullptr);
                    step.store(Done);
                }
                break;
            default:
                hover();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kReportMs));
        }
    }

    vpad::DeviceId pad;
    std::function<bool()> bReady;
    int count = 0;
    std::thread thread;
};

} // namespace racepad

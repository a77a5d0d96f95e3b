#include "link/clock.h"

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace ff {

namespace {

std::atomic<int> g_open_devices{0};

}  // namespace

bool ManyDevicesOpen() { return g_open_devices.load(std::memory_order_relaxed) > kCrowdFrom; }

// A sleep runs over by the thread's timer slack (50 us by default) plus the kernel's wake-up
// latency, which the link's 1 ms pauses pay eight times a block: ask for 1 us of slack and sleep
// to the deadline. Only the last piece of a send, with few devices open, spins through the end
// of its pause (SteadyPacer): with many devices at once a busy wait costs more processor time
// than the few microseconds it saves. With many devices open, the default slack comes back: the
// kernel then wakes the threads whose sleeps end within it together, which saves more processor
// time (and so lateness) than the tight slack saves a single device.
void AskForTimerSlack() {
    constexpr unsigned long kTightNs = 1000;
    constexpr unsigned long kCrowdNs = 50000;
    thread_local unsigned long current = 0;
    const unsigned long wanted = ManyDevicesOpen() ? kCrowdNs : kTightNs;
    if (wanted != current && prctl(PR_SET_TIMERSLACK, wanted, 0UL, 0UL, 0UL) == 0) current = wanted;
}

void CountOpenDevice(int change) { g_open_devices.fetch_add(change, std::memory_order_relaxed); }

std::uint32_t SteadyClock::TickMs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::uint64_t SteadyClock::TickUs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

void SteadyClock::SleepUs(std::uint64_t us) {
    AskForTimerSlack();
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<std::int64_t>(us)));
}

void SteadyClock::SleepMs(std::uint32_t ms) {
    if (ms == 0) {
        std::this_thread::yield();
    } else {
        AskForTimerSlack();
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
    }
}

void CancelToken::Cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    wake_.notify_all();
}

bool CancelToken::WaitFor(std::uint32_t ms) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return cancelled_.load(); });
}

void CancellableClock::SleepMs(std::uint32_t ms) {
    if (token_.Cancelled()) return;
    // Short pauses (the link's 1 ms between pieces, polls) go to the base clock as they are;
    // longer ones wait on the token so that a cancel ends them at once.
    if (ms <= 1 || &base() != &SystemClock()) {
        base().SleepMs(ms);
        return;
    }
    token_.WaitFor(ms);
}

Clock& SystemClock() {
    static SteadyClock clock;
    return clock;
}

}  // namespace ff

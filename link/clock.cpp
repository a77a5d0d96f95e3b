#include "link/clock.h"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace ff {

namespace {

// A sleep runs over by the thread's timer slack (50 us by default) plus the kernel's wake-up
// latency, which the link's 1 ms pauses pay eight times a block: ask for 1 us of slack, once per
// thread, and sleep to the deadline. No spinning: with many devices at once a busy wait costs
// more processor time than the few microseconds it saves.
void AskForTightTimerSlack() {
    thread_local const bool tight = prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL) == 0;
    static_cast<void>(tight);
}

}  // namespace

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
    AskForTightTimerSlack();
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<std::int64_t>(us)));
}

void SteadyClock::SleepMs(std::uint32_t ms) {
    if (ms == 0) {
        std::this_thread::yield();
    } else {
        AskForTightTimerSlack();
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
    }
}

void SteadyClock::SleepOnGrid(PauseGrid& grid, std::uint32_t ms) {
    AskForTightTimerSlack();
    const auto now = std::chrono::steady_clock::now();
    const auto pause = std::chrono::milliseconds(ms);
    const bool first = grid.last_end == std::chrono::steady_clock::time_point{};
    grid.last_end = first ? now + pause : std::max(grid.last_end + pause, now + pause - kPauseAbsorbs);
    std::this_thread::sleep_until(grid.last_end);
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
    if (ms <= 1 || &base_ != &SystemClock()) {
        base_.SleepMs(ms);
        return;
    }
    token_.WaitFor(ms);
}

Clock& SystemClock() {
    static SteadyClock clock;
    return clock;
}

}  // namespace ff

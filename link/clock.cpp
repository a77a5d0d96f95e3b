#include "link/clock.h"

#include <sys/prctl.h>

#include <chrono>
#include <thread>

namespace ff {

std::uint32_t SteadyClock::TickMs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void SteadyClock::SleepMs(std::uint32_t ms) {
    if (ms == 0) {
        std::this_thread::yield();
    } else {
        // A sleep runs over by the thread's timer slack (50 us by default) and the kernel's
        // wake-up latency, which the link's 1 ms pauses pay eight times a block: ask for 1 us of
        // slack, once per thread, sleep to just before the deadline and yield until it has come.
        thread_local const bool tight = prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL) == 0;
        static_cast<void>(tight);
        constexpr auto kEarly = std::chrono::microseconds(80);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::this_thread::sleep_until(deadline - kEarly);
        while (std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
}

Clock& SystemClock() {
    static SteadyClock clock;
    return clock;
}

}  // namespace ff

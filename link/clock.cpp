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
        // A sleep runs over by the thread's timer slack (50 us by default), which the link's 1 ms
        // pauses pay eight times a block: ask the kernel for 1 us, once per thread.
        thread_local const bool tight = prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL) == 0;
        static_cast<void>(tight);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

Clock& SystemClock() {
    static SteadyClock clock;
    return clock;
}

}  // namespace ff

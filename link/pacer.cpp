#include "link/pacer.h"

#include <algorithm>
#include <thread>

#include "link/clock.h"
#include "link/grid_pacer.h"

namespace ff {

std::chrono::steady_clock::time_point PauseEnd(const Pacer::PauseGrid& grid,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::microseconds pause) {
    const bool first = grid.last_end == std::chrono::steady_clock::time_point{};
    return first ? now + pause : std::max(grid.last_end + pause, now + pause - Pacer::kPauseAbsorbs);
}

// With few devices open, each runs its own steps: handing them to another thread only adds that
// thread's wake-up to the pause (some 0.1 ms a block measured with one device). A late wake-up
// for a step before the last is absorbed by the grid; the last step's is not (what follows it,
// an answer, waits for it), so its pause is slept through to a little before its end and spun
// through after.
bool SteadyPacer::Run(std::uint32_t ms, std::uint32_t steps, const StepFunction& step) {
    PauseGrid grid;
    if (ManyDevicesOpen()) return GridPacer::Shared().Run(grid, ms, steps, step);
    for (std::uint32_t i = 0; i < steps; ++i) {
        AskForTimerSlack();
        grid.last_end = PauseEnd(grid, std::chrono::steady_clock::now(), std::chrono::milliseconds(ms));
        if (i + 1 == steps) {
            std::this_thread::sleep_until(grid.last_end - kLastWakeAhead);
            while (std::chrono::steady_clock::now() < grid.last_end) {
            }
        } else {
            std::this_thread::sleep_until(grid.last_end);
        }
        if (step(i, true) != Step::Done) return false;
    }
    return true;
}

Pacer& SystemPacer() {
    static SteadyPacer pacer;
    return pacer;
}

bool ClockPacer::Run(std::uint32_t ms, std::uint32_t steps, const StepFunction& step) {
    for (std::uint32_t i = 0; i < steps; ++i) {
        clock_.SleepMs(ms);
        if (step(i, true) != Step::Done) return false;
    }
    return true;
}

}  // namespace ff

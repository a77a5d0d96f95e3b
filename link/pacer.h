#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace ff {

class Clock;

// How a run of short pauses is laid out and slept through: the link's pauses between the pieces
// of a send. Apart from the clock, which tells the time, sleeps and carries a cancel; a clock
// names the pacer that goes with its time (Clock::pacer).
class Pacer {
public:
    virtual ~Pacer() = default;

    // Where a run of pauses stands: when the last of them was due to end.
    struct PauseGrid {
        std::chrono::steady_clock::time_point last_end{};
    };
    // A pause of a run ends its length after the previous one was due to end, so that a late
    // wake-up is not added to every pause; never less than its length less this after now.
    static constexpr std::chrono::microseconds kPauseAbsorbs{100};
    // How long before the end of a run's last pause a pacer that runs its caller's steps itself
    // wakes, to spin through the rest: a sleep overruns by some tens of microseconds.
    static constexpr std::chrono::microseconds kLastWakeAhead{60};

    // What one step of a paced run answers. Busy: it could not be done without waiting for
    // another thread; it is tried again a little later.
    enum class Step { Done, Failed, Busy };
    using StepFunction = std::function<Step(std::uint32_t index, bool may_block)>;

    // `step(i, may_block)` for each i < `steps`, each after one more of a run of `ms` pauses. The
    // last runs on the calling thread, which may block in it; the others may run on a thread that
    // paces the steps of many callers, where a step must not block (answer Busy instead). False
    // as soon as a step fails. A step asks the clock for a cancel itself.
    virtual bool Run(std::uint32_t ms, std::uint32_t steps, const StepFunction& step) = 0;
};

// Real time. With few devices open each caller sleeps on its own grid of pauses; with many, the
// steps of every caller are paced by one thread (GridPacer): sleeping once for a whole run instead
// of once a step is what lets many devices share few wake-ups.
class SteadyPacer final : public Pacer {
public:
    bool Run(std::uint32_t ms, std::uint32_t steps, const StepFunction& step) override;
};

// The pacer of the system's steady clock.
Pacer& SystemPacer();

// Each pause slept on `clock`, one after the other: for a clock whose sleeps end when they are due
// (a test's, whose time moves only when slept on), which makes a run of them its own grid.
class ClockPacer final : public Pacer {
public:
    explicit ClockPacer(Clock& clock) : clock_(clock) {}
    bool Run(std::uint32_t ms, std::uint32_t steps, const StepFunction& step) override;

private:
    Clock& clock_;
};

// When the next pause of a run on `grid` ends, the step before it having been done at `now`: a
// pause after the one that was due to end last, unless that step was later than the grid absorbs.
std::chrono::steady_clock::time_point PauseEnd(const Pacer::PauseGrid& grid,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::microseconds pause);

}  // namespace ff

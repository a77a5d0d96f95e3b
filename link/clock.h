#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace ff {

// Tick counts and sleeps, so tests can run time-outs and pauses without waiting for them.
class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since some fixed moment; wraps like a 32-bit tick counter.
    virtual std::uint32_t TickMs() = 0;
    // Sleeps for `ms` milliseconds; 0 only gives up the rest of the time slice.
    virtual void SleepMs(std::uint32_t ms) = 0;
    // Microseconds since some fixed moment, for what happens within a millisecond (a simulated
    // device's answer times). Without a finer source: the tick count, which wraps with it.
    virtual std::uint64_t TickUs() { return std::uint64_t{TickMs()} * 1000; }
    // Sleeps for `us` microseconds; without a finer sleep, for the whole milliseconds that
    // cover them.
    virtual void SleepUs(std::uint64_t us) { SleepMs(static_cast<std::uint32_t>((us + 999) / 1000)); }
    // Where a run of pauses stands: when the last of them was due to end.
    struct PauseGrid {
        std::chrono::steady_clock::time_point last_end{};
    };
    // One of a run of `ms` pauses (the link's pauses between the pieces of a send): it ends `ms`
    // after the previous one was due to end, so that a late wake-up is not added to every pause;
    // never less than `ms` less kPauseAbsorbs after now.
    virtual void SleepOnGrid(PauseGrid& /*grid*/, std::uint32_t ms) { SleepMs(ms); }
    static constexpr std::chrono::microseconds kPauseAbsorbs{100};
    // What one step of a paced run answers. Busy: it could not be done without waiting for
    // another thread; it is tried again a little later.
    enum class Step { Done, Failed, Busy };
    // `step(i, may_block)` for each i < `steps`, each after one more of a run of `ms` pauses on
    // `grid` (as SleepOnGrid). The last runs on the calling thread, which may block in it; the
    // others may run on a thread that paces the steps of many callers, where a step must not
    // block (answer Busy instead). False as soon as a step fails. Sleeping once for a whole run
    // instead of once a step is what lets many devices share few wake-ups.
    using StepFunction = std::function<Step(std::uint32_t index, bool may_block)>;
    virtual bool RunOnGrid(PauseGrid& grid, std::uint32_t ms, std::uint32_t steps, const StepFunction& step);
    // True once the work timed by this clock is to end: every wait and every loop of attempts
    // asks, so that one cancel reaches them all. Never, unless the clock carries a cancel token.
    virtual bool Cancelled() const { return false; }
};

// The steady clock of the system.
class SteadyClock final : public Clock {
public:
    std::uint32_t TickMs() override;
    void SleepMs(std::uint32_t ms) override;
    std::uint64_t TickUs() override;
    void SleepUs(std::uint64_t us) override;
    void SleepOnGrid(PauseGrid& grid, std::uint32_t ms) override;
    bool RunOnGrid(PauseGrid& grid, std::uint32_t ms, std::uint32_t steps, const StepFunction& step) override;
};

// The process-wide steady clock.
Clock& SystemClock();

// When the next pause of a run on `grid` ends, the step before it having been done at `now`: a
// pause after the one that was due to end last, unless that step was later than the grid absorbs.
std::chrono::steady_clock::time_point PauseEnd(const Clock::PauseGrid& grid,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::microseconds pause);

// Sets the calling thread's timer slack for the number of devices open (see kCrowdFrom); the
// steady clock's sleeps and the pacing of steps ask for it before they sleep.
void AskForTimerSlack();

// How many devices the process has open, told by each open and close: past kCrowdFrom, the
// steady clock's sleeps let the kernel gather their wake-ups.
inline constexpr int kCrowdFrom = 16;
void CountOpenDevice(int change);

// Set once, from any thread (a signal watcher, say); wakes every sleep of the clocks that
// carry it.
class CancelToken {
public:
    void Cancel();
    bool Cancelled() const { return cancelled_; }
    // Waits up to `ms` of real time; returns early, false, once cancelled.
    bool WaitFor(std::uint32_t ms);

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;  // pairs with wake_ for the waits
    std::condition_variable wake_;
};

// A clock whose sleeps end at once when its token is cancelled; time itself comes from `base`.
class CancellableClock final : public Clock {
public:
    CancellableClock(Clock& base, CancelToken& token) : base_(base), token_(token) {}
    std::uint32_t TickMs() override { return base_.TickMs(); }
    void SleepMs(std::uint32_t ms) override;
    std::uint64_t TickUs() override { return base_.TickUs(); }
    void SleepUs(std::uint64_t us) override {
        if (!token_.Cancelled()) base_.SleepUs(us);
    }
    void SleepOnGrid(PauseGrid& grid, std::uint32_t ms) override {
        if (!token_.Cancelled()) base_.SleepOnGrid(grid, ms);
    }
    // A cancel is seen by the steps, which ask the clock.
    bool RunOnGrid(PauseGrid& grid, std::uint32_t ms, std::uint32_t steps, const StepFunction& step) override {
        return !token_.Cancelled() && base_.RunOnGrid(grid, ms, steps, step);
    }
    bool Cancelled() const override { return token_.Cancelled(); }

private:
    Clock& base_;
    CancelToken& token_;
};

}  // namespace ff

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "link/pacer.h"

namespace ff {

// Tick counts, sleeps and a cancel, so tests can run time-outs and pauses without waiting for
// them. Nothing has a default: a clock says what each of them is, and one that wraps another
// (ForwardingClock) passes on what it does not change.
class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since some fixed moment; wraps like a 32-bit tick counter.
    virtual std::uint32_t TickMs() = 0;
    // Sleeps for `ms` milliseconds; 0 only gives up the rest of the time slice.
    virtual void SleepMs(std::uint32_t ms) = 0;
    // Microseconds since some fixed moment, for what happens within a millisecond (a simulated
    // device's answer times).
    virtual std::uint64_t TickUs() = 0;
    // Sleeps for `us` microseconds.
    virtual void SleepUs(std::uint64_t us) = 0;
    // True once the work timed by this clock is to end: every wait and every loop of attempts
    // asks, so that one cancel reaches them all.
    virtual bool Cancelled() const = 0;
    // What paces the pieces of a send on this clock's time (link/pacer.h).
    virtual Pacer& pacer() = 0;
};

// A clock made of another: everything as `base` has it, but for what a subclass overrides.
class ForwardingClock : public Clock {
public:
    explicit ForwardingClock(Clock& base) : base_(base) {}
    std::uint32_t TickMs() override { return base_.TickMs(); }
    void SleepMs(std::uint32_t ms) override { base_.SleepMs(ms); }
    std::uint64_t TickUs() override { return base_.TickUs(); }
    void SleepUs(std::uint64_t us) override { base_.SleepUs(us); }
    bool Cancelled() const override { return base_.Cancelled(); }
    Pacer& pacer() override { return base_.pacer(); }

protected:
    Clock& base() const { return base_; }

private:
    Clock& base_;
};

// The steady clock of the system.
class SteadyClock final : public Clock {
public:
    std::uint32_t TickMs() override;
    void SleepMs(std::uint32_t ms) override;
    std::uint64_t TickUs() override;
    void SleepUs(std::uint64_t us) override;
    bool Cancelled() const override { return false; }
    Pacer& pacer() override { return SystemPacer(); }
};

// The process-wide steady clock.
Clock& SystemClock();

// Sets the calling thread's timer slack for the number of devices open (see kCrowdFrom); the
// steady clock's sleeps and the pacing of steps ask for it before they sleep.
void AskForTimerSlack();

// How many devices the process has open, told by each open and close: past kCrowdFrom, the
// steady clock's sleeps let the kernel gather their wake-ups.
inline constexpr int kCrowdFrom = 16;
void CountOpenDevice(int change);
// More than kCrowdFrom devices are open.
bool ManyDevicesOpen();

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

// A clock whose sleeps end at once when its token is cancelled; time itself, and the pacing of
// sends, come from `base`. A cancel is seen by the steps of a paced send, which ask the clock.
class CancellableClock final : public ForwardingClock {
public:
    CancellableClock(Clock& base, CancelToken& token) : ForwardingClock(base), token_(token) {}
    void SleepMs(std::uint32_t ms) override;
    void SleepUs(std::uint64_t us) override {
        if (!token_.Cancelled()) base().SleepUs(us);
    }
    bool Cancelled() const override { return token_.Cancelled(); }

private:
    CancelToken& token_;
};

}  // namespace ff

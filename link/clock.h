#pragma once

#include <cstdint>

namespace ff {

// Tick counts and sleeps, so tests can run time-outs and pauses without waiting for them.
class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since some fixed moment; wraps like a 32-bit tick counter.
    virtual std::uint32_t TickMs() = 0;
    // Sleeps for `ms` milliseconds; 0 only gives up the rest of the time slice.
    virtual void SleepMs(std::uint32_t ms) = 0;
};

// The steady clock of the system.
class SteadyClock final : public Clock {
public:
    std::uint32_t TickMs() override;
    void SleepMs(std::uint32_t ms) override;
};

// The process-wide steady clock.
Clock& SystemClock();

}  // namespace ff

#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "link/clock.h"

namespace ff::testing_support {

// Time that moves only when code sleeps, plus `step_per_tick` on each reading so that polls
// without a pause still reach their time-out. Milliseconds only: a microsecond reading is the
// millisecond's, a microsecond sleep one of the whole milliseconds that cover it. Sends are paced
// by sleeps on it.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::uint32_t start = 1000, std::uint32_t step_per_tick = 0)
        : now_(start), step_(step_per_tick) {}

    std::uint32_t TickMs() override { return now_.fetch_add(step_) ; }
    void SleepMs(std::uint32_t ms) override {
        sleeps.push_back(ms);
        now_ += ms;
    }
    std::uint64_t TickUs() override { return std::uint64_t{TickMs()} * 1000; }
    void SleepUs(std::uint64_t us) override { SleepMs(static_cast<std::uint32_t>((us + 999) / 1000)); }
    bool Cancelled() const override { return false; }
    Pacer& pacer() override { return pacer_; }
    void Advance(std::uint32_t ms) { now_ += ms; }
    std::uint32_t Now() const { return now_; }

    std::vector<std::uint32_t> sleeps;

private:
    std::atomic<std::uint32_t> now_;
    std::uint32_t step_;
    ClockPacer pacer_{*this};
};

}  // namespace ff::testing_support

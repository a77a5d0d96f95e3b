#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "link/clock.h"

namespace ff {

// Runs the paced steps of many callers on one thread (the steady pacer's, with many devices open).
// A caller sleeps once for its whole run instead of once a step, and the steps of devices whose
// pauses end close together are done at one wake-up: with many devices open, wake-ups are what
// the processor spends its time on.
class GridPacer {
public:
    GridPacer() = default;
    ~GridPacer();
    GridPacer(const GridPacer&) = delete;
    GridPacer& operator=(const GridPacer&) = delete;

    // The one the steady clock uses; it lives as long as the process.
    static GridPacer& Shared();

    // As Pacer::Run: all steps but the last on the pacing thread, the last on the caller's.
    bool Run(Pacer::PauseGrid& grid, std::uint32_t ms, std::uint32_t steps, const Pacer::StepFunction& step);

    // How long a step that answered Busy waits before it is tried again.
    static constexpr std::chrono::microseconds kBusyRetry{20};

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Job {
        const Pacer::StepFunction* step = nullptr;
        std::chrono::microseconds pause{};
        std::uint32_t next = 0;  // the step to run next
        std::uint32_t end = 0;   // the steps this thread runs: all but the caller's last
        TimePoint due{};         // when step `next` is due on the grid
        TimePoint try_at{};      // when it is tried: its due time, or later after a Busy
        TimePoint last_due{};    // the grid's time of the last step done
        TimePoint last_done{};   // when the last step was actually done
        bool failed = false;
        bool finished = false;
        bool caller_waits = false;  // the caller is waiting for the finish, past the expected time
        std::condition_variable wake;
    };

    void Loop();
    // Applies what a step answered, under mutex_.
    void Settle(Job& job, Pacer::Step outcome, TimePoint done_at);
    void Remove(Job& job);

    std::mutex mutex_;
    std::condition_variable wake_;  // the pacing thread's
    std::vector<Job*> jobs_;
    // When the pacing thread will wake up by itself; min while it is awake.
    TimePoint sleeping_until_ = TimePoint::min();
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace ff

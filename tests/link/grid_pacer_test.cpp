#include "link/grid_pacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ff {
namespace {

using std::chrono::steady_clock;

struct StepSeen {
    std::uint32_t index;
    bool may_block;
    bool on_caller;
    steady_clock::time_point at;
};

// Records every step a run makes, and answers as `answer` says.
class StepLog {
public:
    explicit StepLog(std::function<Pacer::Step(std::uint32_t, int)> answer = {}) : answer_(std::move(answer)) {}

    Pacer::StepFunction Function() {
        const auto caller = std::this_thread::get_id();
        return [this, caller](std::uint32_t index, bool may_block) {
            std::lock_guard lock(mutex_);
            const int tries = ++tries_[index];
            seen_.push_back({index, may_block, std::this_thread::get_id() == caller, steady_clock::now()});
            return answer_ ? answer_(index, tries) : Pacer::Step::Done;
        };
    }
    std::vector<StepSeen> Seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::function<Pacer::Step(std::uint32_t, int)> answer_;
    std::mutex mutex_;
    std::map<std::uint32_t, int> tries_;
    std::vector<StepSeen> seen_;
};

TEST(GridPacer, StepsFollowThePausesAndOnlyTheLastRunsOnTheCallersThread) {
    GridPacer pacer;
    StepLog log;
    Pacer::PauseGrid grid;
    const auto start = steady_clock::now();
    ASSERT_TRUE(pacer.Run(grid, 1, 6, log.Function()));
    const std::vector<StepSeen> seen = log.Seen();
    ASSERT_EQ(seen.size(), 6u);
    const auto least = std::chrono::milliseconds(1) - Pacer::kPauseAbsorbs;
    for (std::uint32_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].index, i);
        const bool last = i + 1 == seen.size();
        EXPECT_EQ(seen[i].on_caller, last) << i;
        EXPECT_EQ(seen[i].may_block, last) << i;
        EXPECT_GE(seen[i].at - (i == 0 ? start : seen[i - 1].at), i == 0 ? std::chrono::milliseconds(1) : least) << i;
    }
    // The grid tells where the run ended, for a run that continues it.
    EXPECT_GE(grid.last_end, start + std::chrono::milliseconds(6));
    EXPECT_LE(grid.last_end, seen.back().at);
}

TEST(GridPacer, AFailedStepEndsTheRunAtOnce) {
    GridPacer pacer;
    StepLog log([](std::uint32_t index, int) { return index == 2 ? Pacer::Step::Failed : Pacer::Step::Done; });
    Pacer::PauseGrid grid;
    const auto start = steady_clock::now();
    EXPECT_FALSE(pacer.Run(grid, 1, 1000, log.Function()));
    // Not a second of pauses to the end of the run: the caller hears of the failure.
    EXPECT_LT(steady_clock::now() - start, std::chrono::milliseconds(500));
    const std::vector<StepSeen> seen = log.Seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen.back().index, 2u);
}

TEST(GridPacer, ABusyStepIsTriedAgainShortlyAndTheRunGoesOn) {
    GridPacer pacer;
    StepLog log([](std::uint32_t index, int tries) {
        return index == 1 && tries < 3 ? Pacer::Step::Busy : Pacer::Step::Done;
    });
    Pacer::PauseGrid grid;
    ASSERT_TRUE(pacer.Run(grid, 1, 4, log.Function()));
    std::vector<std::uint32_t> indexes;
    for (const StepSeen& s : log.Seen()) indexes.push_back(s.index);
    EXPECT_EQ(indexes, (std::vector<std::uint32_t>{0, 1, 1, 1, 2, 3}));
    const std::vector<StepSeen> seen = log.Seen();
    EXPECT_GE(seen[2].at - seen[1].at, GridPacer::kBusyRetry);
}

TEST(GridPacer, AStepThatFailsOnTheCallersThreadFailsTheRun) {
    GridPacer pacer;
    StepLog log([](std::uint32_t index, int) { return index == 2 ? Pacer::Step::Failed : Pacer::Step::Done; });
    Pacer::PauseGrid grid;
    EXPECT_FALSE(pacer.Run(grid, 1, 3, log.Function()));
    EXPECT_EQ(log.Seen().size(), 3u);
}

TEST(GridPacer, ManyCallersAtOnceEachGetEveryStepOnceInOrder) {
    GridPacer pacer;
    constexpr int kCallers = 24;
    constexpr std::uint32_t kSteps = 9;
    std::vector<std::vector<std::uint32_t>> indexes(kCallers);
    std::atomic<int> failed_runs{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            for (int run = 0; run < 5; ++run) {
                Pacer::PauseGrid grid;
                const bool ok = pacer.Run(grid, 1, kSteps, [&](std::uint32_t index, bool) {
                    indexes[c].push_back(index);  // one run of a caller at a time: no lock needed
                    return Pacer::Step::Done;
                });
                if (!ok) ++failed_runs;
            }
        });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(failed_runs, 0);
    std::vector<std::uint32_t> expected;
    for (int run = 0; run < 5; ++run) {
        for (std::uint32_t i = 0; i < kSteps; ++i) expected.push_back(i);
    }
    for (int c = 0; c < kCallers; ++c) EXPECT_EQ(indexes[c], expected) << c;
}

// With few devices open a caller paces its own steps, the last one woken a little early and spun
// to its time: no step comes before its pause on the grid has ended.
TEST(SteadyPacer, EachStepComesNoSoonerThanItsPauseOnTheGrid) {
    SteadyPacer pacer;
    StepLog log;
    for (int run = 0; run < 5; ++run) {
        const auto start = steady_clock::now();
        ASSERT_TRUE(pacer.Run(1, 4, log.Function()));
        const std::vector<StepSeen> seen = log.Seen();
        ASSERT_EQ(seen.size(), 4u * static_cast<std::size_t>(run + 1));
        for (std::uint32_t i = 0; i < 4; ++i) {
            const StepSeen& step = seen[seen.size() - 4 + i];
            EXPECT_TRUE(step.on_caller);
            EXPECT_GE(step.at - start, std::chrono::milliseconds(i + 1)) << "run " << run << ", step " << i;
        }
    }
}

}  // namespace
}  // namespace ff

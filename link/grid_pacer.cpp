#include "link/grid_pacer.h"

#include <algorithm>

namespace ff {

GridPacer::~GridPacer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

GridPacer& GridPacer::Shared() {
    // Never destroyed: a device's thread may still be pacing its steps while the process exits.
    static GridPacer& pacer = *new GridPacer;
    return pacer;
}

bool GridPacer::Run(Pacer::PauseGrid& grid, std::uint32_t ms, std::uint32_t steps, const Pacer::StepFunction& step) {
    if (steps == 0) return true;
    const std::chrono::microseconds pause = std::chrono::milliseconds(ms);
    Job job;
    job.step = &step;
    job.pause = pause;
    job.end = steps - 1;
    const TimePoint now = std::chrono::steady_clock::now();
    job.last_due = grid.last_end;
    job.last_done = now;
    if (job.end != 0) {
        job.due = PauseEnd(grid, now, pause);
        job.try_at = job.due;
        // When the caller's own step is due if no step of the run is late.
        const TimePoint expected_last = job.due + pause * job.end;
        std::unique_lock lock(mutex_);
        if (!thread_.joinable()) thread_ = std::thread(&GridPacer::Loop, this);
        jobs_.push_back(&job);
        if (job.try_at < sleeping_until_) wake_.notify_one();
        AskForTimerSlack();
        job.wake.wait_until(lock, expected_last, [&] { return job.failed; });
        if (!job.failed && !job.finished) {
            job.caller_waits = true;
            job.wake.wait(lock, [&] { return job.failed || job.finished; });
        }
        if (job.failed) return false;
    }
    grid.last_end = job.last_due;
    grid.last_end = PauseEnd(grid, job.last_done, pause);
    AskForTimerSlack();
    std::this_thread::sleep_until(grid.last_end);
    return step(steps - 1, true) == Pacer::Step::Done;
}

void GridPacer::Loop() {
    std::vector<Job*> ready;
    std::vector<std::pair<Pacer::Step, TimePoint>> outcomes;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const TimePoint now = std::chrono::steady_clock::now();
        TimePoint next = TimePoint::max();
        ready.clear();
        for (Job* job : jobs_) {
            if (job->try_at <= now) {
                ready.push_back(job);
            } else {
                next = std::min(next, job->try_at);
            }
        }
        if (ready.empty()) {
            sleeping_until_ = next;
            AskForTimerSlack();
            if (next == TimePoint::max()) {
                wake_.wait(lock);
            } else {
                wake_.wait_until(lock, next);
            }
            sleeping_until_ = TimePoint::min();
            continue;
        }
        // The steps run without the lock, so that callers can hand in their runs meanwhile; a
        // job stays listed, and its caller waiting, until it is settled below.
        lock.unlock();
        outcomes.clear();
        for (Job* job : ready) {
            const Pacer::Step outcome = (*job->step)(job->next, false);
            outcomes.emplace_back(outcome, std::chrono::steady_clock::now());
        }
        lock.lock();
        for (std::size_t i = 0; i < ready.size(); ++i) Settle(*ready[i], outcomes[i].first, outcomes[i].second);
    }
}

void GridPacer::Settle(Job& job, Pacer::Step outcome, TimePoint done_at) {
    switch (outcome) {
        case Pacer::Step::Busy:
            job.try_at = done_at + kBusyRetry;
            return;
        case Pacer::Step::Failed:
            job.failed = true;
            Remove(job);
            job.wake.notify_one();
            return;
        case Pacer::Step::Done:
            break;
    }
    job.last_due = job.due;
    job.last_done = done_at;
    if (++job.next < job.end) {
        job.due = PauseEnd(Pacer::PauseGrid{job.last_due}, done_at, job.pause);
        job.try_at = job.due;
        return;
    }
    job.finished = true;
    Remove(job);
    // Only a caller that has waited past the expected time needs waking: the others wake then.
    if (job.caller_waits) job.wake.notify_one();
}

void GridPacer::Remove(Job& job) { jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job)); }

}  // namespace ff

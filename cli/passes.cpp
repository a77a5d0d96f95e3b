/*
 * Counts device-discovery passes and lets a command sleep until the next one. A driver
 * notification arms the scheduler under the mutex and wakes the waiter; WaitForPass then turns a
 * due pass into a higher count. Where notifications are not available it arms the scheduler
 * itself. The count therefore advances only while somebody waits.
 */
#include "cli/passes.h"

#include <chrono>

#include "cli/translate.h"

namespace ff::cli {
namespace {

constexpr std::uint32_t kPollingPeriodMs = 1000;
// Waits are cut into slices this long, so that a cancel is seen soon.
constexpr std::uint32_t kSliceMs = 50;

}  // namespace

ChangeWatch::ChangeWatch(Driver& driver, Clock& clock, Console& console)
    : driver_(driver), clock_(clock), console_(console) {
    if (const auto error = driver_.SetDeviceChangeListener([this] { OnChange(); })) {
        polling_ = true;
        console_.Note(Fill(Tr("note: %1; looking for devices once a second instead"), {*error}));
    }
}

// The listener captures this, so it is removed before the members it uses are destroyed.
ChangeWatch::~ChangeWatch() { driver_.SetDeviceChangeListener(nullptr); }

void ChangeWatch::OnChange() {
    console_.Log({}, DeviceChangeLine(kDeviceTreeChanged));
    {
        std::lock_guard lock(mutex_);
        scheduler_.Arm(clock_.TickMs());
    }
    changed_.notify_all();
}

std::uint64_t ChangeWatch::LatestPass() const {
    std::lock_guard lock(mutex_);
    return pass_;
}

bool ChangeWatch::WaitForPass(std::uint64_t& seen, std::uint32_t ms) {
    std::unique_lock lock(mutex_);
    const std::uint32_t start = clock_.TickMs();
    while (!clock_.Cancelled()) {
        const std::uint32_t now = clock_.TickMs();
        if (scheduler_.TakeDue(now)) ++pass_;
        // The scheduler's own delay is taken off, so a polled pass falls due one period from now.
        if (polling_ && !scheduler_.armed()) scheduler_.Arm(now + kPollingPeriodMs - kPassDelayMs);
        if (pass_ > seen) {
            seen = pass_;
            return true;
        }
        // Unsigned subtraction stays right when the tick counter wraps: from 4294967290 to 10 is
        // 16 ms.
        const std::uint32_t waited = now - start;
        if (waited >= ms) return false;
        std::uint32_t slice = std::min(ms - waited, kSliceMs);
        // At least 1 ms, so that the loop does not spin on a wait of zero.
        if (scheduler_.armed()) slice = std::min(slice, std::max<std::uint32_t>(scheduler_.Remaining(now), 1));
        changed_.wait_for(lock, std::chrono::milliseconds(slice));
    }
    return false;
}

}  // namespace ff::cli

/*
 * Turns driver notifications, or a timer where there are none, into a growing pass number that
 * waiting callers compare with the last one they saw. The notification arms the scheduler, but a
 * pass is counted only inside `WaitForPass`, so the number stands still while nobody waits.
 */
#include "device/change_passes.h"

#include <chrono>


namespace ff {
namespace {

constexpr std::uint32_t kPollingPeriodMs = 1000;
// Waits are cut into slices this long, so that a cancel is seen soon.
constexpr std::uint32_t kSliceMs = 50;

}  // namespace

ChangePasses::ChangePasses(Driver& driver, Clock& clock, std::function<void(const std::string&)> log)
    : driver_(driver), clock_(clock), log_(std::move(log)) {
    if (const auto error = driver_.SetDeviceChangeListener([this] { OnChange(); })) {
        polling_ = true;
        polling_reason_ = error;
    }
}

// The listener captures `this`, so it is removed before the members go.
ChangePasses::~ChangePasses() { driver_.SetDeviceChangeListener(nullptr); }

void ChangePasses::OnChange() {
    // Logged before the lock is taken, so the callback may call `Changes()` without deadlock.
    log_(DeviceChangeLine(kDeviceTreeChanged));
    {
        std::lock_guard lock(mutex_);
        scheduler_.Arm(clock_.TickMs());
        ++changes_;
    }
    changed_.notify_all();
}

std::uint64_t ChangePasses::Changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

std::uint64_t ChangePasses::LatestPass() const {
    std::lock_guard lock(mutex_);
    return pass_;
}

bool ChangePasses::WaitForPass(std::uint64_t& seen, std::uint32_t ms) {
    std::unique_lock lock(mutex_);
    const std::uint32_t start = clock_.TickMs();
    while (!clock_.Cancelled()) {
        const std::uint32_t now = clock_.TickMs();
        if (scheduler_.TakeDue(now)) ++pass_;
        // `Arm` adds its own 500 ms: now + 1000 - 500 + 500 falls due in one second.
        if (polling_ && !scheduler_.armed()) scheduler_.Arm(now + kPollingPeriodMs - kPassDelayMs);
        if (pass_ > seen) {
            seen = pass_;
            return true;
        }
        // Unsigned subtraction stays right when the tick counter wraps.
        const std::uint32_t waited = now - start;
        if (waited >= ms) return false;
        std::uint32_t slice = std::min(ms - waited, kSliceMs);
        if (scheduler_.armed()) slice = std::min(slice, std::max<std::uint32_t>(scheduler_.Remaining(now), 1));
        changed_.wait_for(lock, std::chrono::milliseconds(slice));
    }
    return false;
}

}  // namespace ff

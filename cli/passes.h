#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "cli/console.h"
#include "device/discovery.h"
#include "device/session.h"
#include "link/clock.h"
#include "link/driver.h"

namespace ff::cli {

// The discovery passes of the command-line program, as the window has them: each device-change
// notification of the driver is logged ("Message 7 rised") and arms one pass 500 ms after the
// last of a burst. Where the driver cannot report changes, a pass comes once a second.
class ChangeWatch final : public PassSource {
public:
    ChangeWatch(Driver& driver, Clock& clock, Console& console);
    ~ChangeWatch() override;
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    bool WaitForPass(std::uint64_t& seen, std::uint32_t ms) override;
    std::uint64_t LatestPass() const override;
    bool Notified() const override { return !polling_; }

private:
    void OnChange();

    Driver& driver_;
    Clock& clock_;
    Console& console_;
    bool polling_ = false;
    mutable std::mutex mutex_;  // guards scheduler_ and pass_
    std::condition_variable changed_;
    PassScheduler scheduler_;
    std::uint64_t pass_ = 0;  // passes made due so far
};

}  // namespace ff::cli

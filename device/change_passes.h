#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include <functional>
#include <string>

#include "device/discovery.h"
#include "device/session.h"
#include "link/clock.h"
#include "link/driver.h"

namespace ff {

// Discovery passes for a front end without a window, as the window has them: each device-change
// notification of the driver is logged ("Message 7 rised") and arms one pass 500 ms after the
// last of a burst. Where the driver cannot report changes, a pass comes once a second.
class ChangePasses final : public PassSource {
public:
    // `log` gets the notification lines, from the driver's notification thread.
    ChangePasses(Driver& driver, Clock& clock, std::function<void(const std::string&)> log);
    ~ChangePasses() override;
    ChangePasses(const ChangePasses&) = delete;
    ChangePasses& operator=(const ChangePasses&) = delete;

    bool WaitForPass(std::uint64_t& seen, std::uint32_t ms) override;
    std::uint64_t LatestPass() const override;
    bool Notified() const override { return !polling_; }
    // Why passes come by the second: the driver's reason it cannot report changes.
    const std::optional<std::string>& polling_reason() const { return polling_reason_; }
    // Device-change notifications so far.
    std::uint64_t Changes() const;

private:
    void OnChange();

    Driver& driver_;
    Clock& clock_;
    std::function<void(const std::string&)> log_;
    bool polling_ = false;
    std::optional<std::string> polling_reason_;
    mutable std::mutex mutex_;  // guards scheduler_, pass_ and changes_
    std::condition_variable changed_;
    PassScheduler scheduler_;
    std::uint64_t pass_ = 0;  // passes made due so far
    std::uint64_t changes_ = 0;
};

}  // namespace ff

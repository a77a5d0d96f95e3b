#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "device/reports.h"
#include "image/firmware_version.h"
#include "link/clock.h"
#include "link/usb_link.h"

namespace ff {

inline constexpr const char* kDescriptionPrefix = "Mileframe";
inline constexpr int kEnumerationBudget = 20;
inline constexpr std::uint32_t kEnumerationPauseMs = 300;
// An index that enumeration reaches after the budget is used up still gets this many attempts,
// so that a supported device behind a stubborn one is found, and a row of stubborn devices
// cannot hold the window for long.
inline constexpr int kAttemptsAfterBudget = 3;
inline constexpr std::uint32_t kAutoWriteDelayMs = 1000;
inline constexpr std::uint32_t kPassDelayMs = 500;
inline constexpr int kDeviceTreeChanged = 7;
// Logged when a device could not be read for lack of permission: the udev rule is missing.
inline constexpr const char* kPermissionHintLine =
    "Нет прав на открытие устройства: установите правило udev (70-flashfeeder-ftdi.rules) и "
    "подключите прибор заново.";

// The device found by the last enumeration and what identification read from it.
struct FoundDevice {
    std::int32_t serial_number = 0;
    std::string serial_text;  // as the driver reports it; opened by it
    TFirmwareVersion device_version;
    TFirmwareVersion loader_version;
};

// Converts a serial number text as strtol would: white space, a sign, then digits; 0 without.
std::int32_t SerialNumberFromText(const std::string& text);

// Finds the supported device and watches the open one. Runs on the main thread.
class Discovery {
public:
    Discovery(UsbLink& link, Clock& clock, Reports& reports, DeviceView& view)
        : link_(link), clock_(clock), reports_(reports), view_(view) {}

    bool auto_write = false;
    std::string description_prefix = kDescriptionPrefix;
    // Asks a running write to stop; empty while no write runs.
    std::function<void()> stop_write;

    // One pass: enumerates and identifies when no device is open, else checks that the open
    // device is still attached.
    void FindDevice();
    // Identifies the device found at `index` with serial number text `serial`, shows it and
    // enables the write when it can be written: the end of a pass that found a device.
    void IdentifyDevice(std::uint32_t index, const std::string& serial);
    // Logs a device-change notification; true when it should start a pass (500 ms later).
    bool OnDeviceChange(int event);

    const FoundDevice& found() const { return found_; }
    FoundDevice& found() { return found_; }

private:
    void CheckPresence();
    void Enumerate();
    void FinishNotFound();

    UsbLink& link_;
    Clock& clock_;
    Reports& reports_;
    DeviceView& view_;
    FoundDevice found_;
    bool busy_ = false;
};

// Starts a pass a fixed time after the last of a burst of notifications: each Arm restarts the
// count, and a due pass is handed out once.
class PassScheduler {
public:
    explicit PassScheduler(std::uint32_t delay_ms = kPassDelayMs) : delay_ms_(delay_ms) {}
    void Arm(std::uint32_t now) {
        armed_ = true;
        due_ = now + delay_ms_;
    }
    void Disarm() { armed_ = false; }
    bool armed() const { return armed_; }
    // True once when the pass is due; the scheduler is then disarmed.
    bool TakeDue(std::uint32_t now) {
        if (!armed_ || static_cast<std::int32_t>(now - due_) < 0) return false;
        armed_ = false;
        return true;
    }
    // Milliseconds until the pass is due (0 when due), for a wait.
    std::uint32_t Remaining(std::uint32_t now) const {
        const auto left = static_cast<std::int32_t>(due_ - now);
        return left > 0 ? static_cast<std::uint32_t>(left) : 0;
    }

private:
    std::uint32_t delay_ms_;
    bool armed_ = false;
    std::uint32_t due_ = 0;
};

}  // namespace ff

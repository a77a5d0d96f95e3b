#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device/identification.h"
#include "device/device_view.h"
#include "image/firmware_version.h"
#include "link/clock.h"
#include "link/usb_link.h"

namespace ff {

class EventsAbout;
class SessionEvents;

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
// A supported device as enumeration lists it.
struct ListedDevice {
    std::uint32_t index = 0;
    std::string description;
    std::string serial;  // as the driver reports it
    std::string port;    // USB port path; empty when the driver cannot tell
};

// Which supported devices a caller wants; a supported device it does not want is passed over
// as if it were not there, without using up attempts.
using DeviceFilter = std::function<bool(const ListedDevice&)>;

struct EnumerationResult {
    std::vector<ListedDevice> devices;  // supported and wanted, in driver order
    bool listing_failed = false;        // the driver could not count its devices
    bool permission_denied = false;     // some device could not be read for lack of permission
};

// What the driver's list says of one index, read once, without log lines, pauses or attempts:
// the one reading of the list, for the search of a pass, the quiet look of the device watch and
// the `list` command. The serial number and port are read for a device with our description;
// for every other one too (even one whose description could not be read) when `every_device` is
// set, for a listing that shows every adapter; else such an adapter is left alone.
struct ListingEntry {
    ListedDevice device;
    DriverStatus described = DriverStatus::Ok;  // Ok: the description was read
    bool ours = false;                           // our description
    bool supported = false;                      // ours, with a serial number: one to work on
};
ListingEntry ReadListingAt(Driver& driver, std::uint32_t index, const std::string& description_prefix,
                           bool every_device = false);

// What enumeration does with an index whose description it may not read for lack of permission.
enum class RefusedIndex {
    Retry,     // a failed attempt like any other, with its pause, until the budget is used up
    PassOver,  // the next index at once: asking again grants no permission, and a caller that
               // answers a refusal with an exit code need not wait seconds to give it
};

// The enumeration of a pass, with its log lines, its pauses and its budget of attempts. Stops at
// the first supported device unless `all` is set, in which case every index is tried.
EnumerationResult EnumerateDevices(Driver& driver, Clock& clock, const EventsAbout& tell,
                                   const std::string& description_prefix,
                                   const DeviceFilter& wanted, bool all,
                                   RefusedIndex refused = RefusedIndex::Retry);

// A device that enumeration listed, and what identification read from it.
struct FoundDevice {
    ListedDevice listed;
    std::int32_t serial_number = 0;
    TFirmwareVersion device_version;
    TFirmwareVersion loader_version;
    Identification identification = Identification::NoAnswer;
    DriverStatus open_status = DriverStatus::Ok;  // why identification could not open it

    // A firmware version and a serial number were read: the device may be written.
    bool Writable() const { return device_version.Number != 0 && serial_number != 0; }
    // The versions as read, or nothing where identification read none: a record it could not
    // read stays cleared, and a cleared record is no version (the labels show it as "-0.0").
    std::optional<TFirmwareVersion> DeviceVersion() const { return ReadOrNothing(device_version); }
    std::optional<TFirmwareVersion> LoaderVersion() const { return ReadOrNothing(loader_version); }

private:
    static std::optional<TFirmwareVersion> ReadOrNothing(const TFirmwareVersion& version) {
        if (version == TFirmwareVersion{}) return std::nullopt;
        return version;
    }
};

// Identifies a listed device: opens it where it is plugged, asks it, closes it, and logs what it
// read. Later OpenDevice calls of the link open the same device.
FoundDevice IdentifyListed(UsbLink& link, Clock& clock, const EventsAbout& tell, const ListedDevice& device);

// Whether the open device is still attached: its description, read through the open handle,
// begins with the prefix. When it has gone, logs so and closes the device, which makes a running
// write fail at its next exchange.
bool DeviceStillAttached(UsbLink& link, const EventsAbout& tell, const std::string& description_prefix);

// The log line of a device-change notification.
std::string DeviceChangeLine(int event);

// Converts a serial number text as strtol would: white space, a sign, then digits; 0 without.
std::int32_t SerialNumberFromText(const std::string& text);

// Finds the supported device and watches the open one. Runs on the main thread.
class Discovery {
public:
    // What the passes tell goes to `events`, about no device in particular.
    Discovery(UsbLink& link, Clock& clock, SessionEvents& events, DeviceView& view)
        : link_(link), clock_(clock), events_(events), view_(view) {}

    bool auto_write = false;
    std::string description_prefix = kDescriptionPrefix;

    // One pass: enumerates and identifies when no device is open, else checks that the open
    // device is still attached.
    void FindDevice();
    // Identifies a listed device, shows it and enables the write when it can be written: the
    // end of a pass that found a device.
    void IdentifyDevice(const ListedDevice& device);
    // Logs a device-change notification; true when it should start a pass (500 ms later).
    bool OnDeviceChange(int event);
    // The presence test of a pass made while a device is open; false when it has gone (the
    // device is then closed, so a running write fails at its next exchange).
    bool CheckPresence();

    const FoundDevice& found() const { return found_; }
    // Whether the last enumeration met a device this user may not open.
    bool permission_denied() const { return permission_denied_; }

private:
    void Enumerate();
    void FinishNotFound();
    EventsAbout Tell() const;

    UsbLink& link_;
    Clock& clock_;
    SessionEvents& events_;
    DeviceView& view_;
    FoundDevice found_;
    bool busy_ = false;
    bool permission_denied_ = false;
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

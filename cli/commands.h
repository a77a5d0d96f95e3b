#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "cli/console.h"
#include "cli/exit_codes.h"
#include "device/session.h"
#include "link/clock.h"
#include "link/driver.h"

namespace ff::cli {

struct RecordContext;
class LiveView;

struct Environment {
    Console& console;
    Driver& driver;
    // Every wait and every device exchange; cancelled by a second Ctrl+C, SIGTERM or SIGHUP.
    Clock& clock;
    // Set by the first Ctrl+C: waiting for devices ends; running sessions go on.
    std::atomic<bool>& interrupted;
    // Where each write leaves its record; null when nothing is recorded.
    RecordContext* records = nullptr;
    // The live page that follows each device (--serve); null when none is served.
    LiveView* live = nullptr;
};

// Which supported devices a command works on.
struct DeviceSelection {
    std::optional<std::string> serial;
    std::optional<std::string> port;
};

struct FlashOptions {
    std::optional<std::filesystem::path> image;  // none: the built-in image
    DeviceSelection selection;
    bool all = false;
    bool wait = false;
    bool loop = false;
    std::optional<std::uint32_t> wait_timeout_s;  // with --wait: give up after this long
    bool dont_check_version = false;
    // Identify and check, then tell what would be written, sending no erase and no write.
    bool dry_run = false;
    bool confirm = false;
    std::uint32_t confirm_timeout_s = 60;
    // Without confirmation, a written device that comes back sooner than this after it
    // disappeared is taken for the same device restarting, not for a new one.
    std::uint32_t replug_grace_ms = 3000;
};

int RunList(Environment& env);
int RunInfo(Environment& env, const DeviceSelection& selection,
            const std::optional<std::filesystem::path>& image);
int RunFlash(Environment& env, const FlashOptions& options);
int RunSelfTest(Environment& env, const DeviceSelection& selection);

// The exit code of a device's outcome.
int ExitCodeOf(const SessionOutcome& outcome);
// A device's tag on the console: its serial number and port.
DeviceTag TagOf(const ListedDevice& device);
DeviceTag TagOf(const DeviceKey& key);
// A duration for people: "4.9 s".
std::string Seconds(std::uint32_t ms);

// The log lines and reports of a pass, an identification or a dry run, on the console, each
// under the tag of the device it is about.
class ConsoleLines final : public SessionEvents {
public:
    explicit ConsoleLines(Console& console) : console_(console) {}
    void OnLogLine(const LogLineEvent& e) override { console_.Log(TagOf(e.device), e.text); }
    void OnReport(const ReportEvent& e) override {
        e.is_error ? console_.Error(TagOf(e.device), e.text) : console_.Info(TagOf(e.device), e.text);
    }

private:
    Console& console_;
};

// A version for a JSON event, null where none was read; for a line, "?".
nlohmann::json VersionField(const std::optional<TFirmwareVersion>& version);
std::string VersionOrUnknown(const std::optional<TFirmwareVersion>& version);

}  // namespace ff::cli

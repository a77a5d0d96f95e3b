#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/console.h"
#include "device/session.h"
#include "link/clock.h"
#include "link/driver.h"

namespace ff::cli {

struct RecordContext;
class LiveView;

// Exit codes, one per cause, the same for every command; kept stable for scripts.
enum ExitCode : int {
    kExitSuccess = 0,
    kExitWriteFailed = 1,       // the device refused or broke off the write
    kExitUsage = 2,
    kExitNoDevice = 3,          // no supported device (matching --serial/--port) found in time
    kExitImageInvalid = 4,
    kExitImageRefused = 5,      // compatibility rules, or the payload does not fit the flash
    kExitPermission = 6,        // the device may not be opened by this user
    kExitBusy = 7,              // another program holds the device
    kExitNotIdentified = 8,     // no firmware version or serial number read; loader started
    kExitMismatch = 9,          // written, but came back with another firmware version
    kExitNotConfirmed = 10,     // written, but did not come back within the confirmation time-out
    kExitOutputFailed = 11,     // the log file or standard output could not be written
    kExitRecordFailed = 12,     // the record of a write could not be stored, or records not read
    kExitInterrupted = 130,     // stopped by the user before the work was done
};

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

}  // namespace ff::cli

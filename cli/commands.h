#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cli/console.h"
#include "link/clock.h"
#include "link/driver.h"

namespace ff::sim {
class SimBus;
}

namespace ff::cli {

// Exit codes, kept stable for scripts.
enum ExitCode : int {
    kExitSuccess = 0,
    kExitWriteFailed = 1,
    kExitUsage = 2,
    kExitNoDevice = 3,
    kExitImageInvalid = 4,
    kExitImageRefused = 5,
    kExitPermission = 6,
};

struct Environment {
    Console& console;
    Driver& driver;
    Clock& clock;
    // Set by the first interrupt (Ctrl+C); waits end, running writes go on.
    std::atomic<bool>& interrupted;
    // Called when the user insists (a second Ctrl+C): running writes are stopped.
    std::atomic<bool>& abort_writes;
};

struct FlashOptions {
    std::optional<std::filesystem::path> image;  // none: the built-in image
    std::optional<std::string> serial;
    bool all = false;
    bool wait = false;
    bool loop = false;
    bool dont_check_version = false;
    // A written device that comes back sooner than this after it disappeared is taken for the
    // same device restarting, not for a new one, and is not written again.
    std::uint32_t replug_grace_ms = 3000;
};

int RunList(Environment& env);
int RunInfo(Environment& env, const std::optional<std::string>& serial,
            const std::optional<std::filesystem::path>& image);
int RunFlash(Environment& env, const FlashOptions& options);
int RunSelfTest(Environment& env, const std::optional<std::string>& serial);

}  // namespace ff::cli

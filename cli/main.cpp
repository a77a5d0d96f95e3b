// flashfeeder-cli: writes firmware into devices without a window, for scripts and production lines.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <iostream>
#include <thread>

#include "cli/commands.h"
#include "drivers/registry.h"

namespace {

constexpr const char* kExitCodesHelp =
    "Exit codes: 0 success; 1 a write failed (device error or status); 2 usage error; 3 no "
    "supported device; 4 image invalid; 5 image refused by the compatibility rules; 6 permission "
    "denied opening the device. With --all or --loop, the highest code of all devices.";

std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_abort_writes{false};

// Ctrl+C and SIGTERM are taken by a thread of their own: the first ends any wait and lets a
// running write finish; the second stops running writes by closing their devices.
void WatchSignals(sigset_t signals) {
    std::thread([signals] {
        while (true) {
            int signal = 0;
            if (sigwait(&signals, &signal) != 0) continue;
            if (!g_interrupted.exchange(true)) {
                std::cerr << "\ninterrupted: waiting ends; a running write is finished first "
                             "(interrupt again to stop it)\n";
            } else {
                g_abort_writes = true;
            }
        }
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by every thread made from here
    WatchSignals(signals);

    CLI::App app{std::string("Write firmware into devices attached through an FTDI bridge.\n") +
                 kExitCodesHelp};
    app.set_version_flag("--version", std::string("flashfeeder-cli ") + FLASHFEEDER_VERSION);
    app.require_subcommand(1);
    app.footer(kExitCodesHelp);

    std::optional<std::string> driver_selection;
    bool json = false;
    std::optional<std::string> log_file;
    app.add_option("--driver", driver_selection,
                   "Driver: ftdi[:BAUD], sim or sim:SCENARIO.json (default $FLASHFEEDER_DRIVER, else ftdi)");
    app.add_flag("--json", json, "Print JSON Lines events only (see docs/cli.md)");
    app.add_option("--log", log_file, "Append every log line, stamped, to this file");

    auto* list = app.add_subcommand("list", "List the FTDI devices the driver sees");
    list->footer(kExitCodesHelp);

    std::optional<std::string> serial;
    std::optional<std::string> image;
    auto* info = app.add_subcommand("info", "Identify a device and judge an image for it");
    info->add_option("--serial", serial, "Serial number of the device (default: the first supported)");
    info->add_option("IMAGE", image, "Image file (default: the built-in image)");
    info->footer(kExitCodesHelp);

    ff::cli::FlashOptions flash_options;
    std::optional<std::string> flash_image;
    auto* flash = app.add_subcommand("flash", "Write an image into devices");
    flash->add_option("IMAGE", flash_image, "Image file (default: the built-in image)");
    auto* serial_opt = flash->add_option("--serial", flash_options.serial, "Write only this device");
    flash->add_flag("--all", flash_options.all, "Write every supported device attached, at once")
        ->excludes(serial_opt);
    flash->add_flag("--wait", flash_options.wait, "Wait for a supported device to be plugged in");
    flash->add_flag("--loop", flash_options.loop,
                    "Go on waiting for the next device after each write, until interrupted");
    flash->add_flag("--dont-check-version", flash_options.dont_check_version,
                    "Skip the loader generation rule");
    flash->add_option("--replug-grace", flash_options.replug_grace_ms,
                      "With --loop: milliseconds a written device must stay away to count as a new one")
        ->capture_default_str();
    flash->footer(kExitCodesHelp);

    auto* selftest = app.add_subcommand("selftest", "Run the device's self-test");
    selftest->add_option("--serial", serial, "Serial number of the device");
    selftest->footer(kExitCodesHelp);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : ff::cli::kExitUsage;
    }

    const ff::cli::OutputMode mode = json                ? ff::cli::OutputMode::Json
                                     : ::isatty(STDOUT_FILENO) ? ff::cli::OutputMode::Terminal
                                                               : ff::cli::OutputMode::Plain;
    ff::cli::Console console(mode, log_file ? std::optional<std::filesystem::path>(*log_file) : std::nullopt);
    if (console.log_file_failed()) {
        std::cerr << "flashfeeder-cli: cannot open log file " << *log_file << "\n";
        return ff::cli::kExitUsage;
    }
    ff::CreatedDriver driver = ff::CreateDriver(ff::DriverSelection(driver_selection), ff::SystemClock());
    if (!driver.driver) {
        std::cerr << "flashfeeder-cli: " << driver.error << "\n";
        return ff::cli::kExitUsage;
    }
    ff::cli::Environment env{console, *driver.driver, ff::SystemClock(), g_interrupted,
                             g_abort_writes};

    if (list->parsed()) return ff::cli::RunList(env);
    if (info->parsed()) {
        return ff::cli::RunInfo(env, serial, image ? std::optional<std::filesystem::path>(*image) : std::nullopt);
    }
    if (selftest->parsed()) return ff::cli::RunSelfTest(env, serial);
    if (flash_image) flash_options.image = *flash_image;
    return ff::cli::RunFlash(env, flash_options);
}

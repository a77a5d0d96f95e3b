// flashfeeder-cli: writes firmware into devices without a window, for scripts and production lines.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <iostream>
#include <thread>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/journal.h"
#include "cli/translate.h"
#include "cli/records_command.h"
#include "cli/settings_file.h"
#include "cli/serve.h"
#include "drivers/registry.h"
#include "link/text.h"

namespace {

// Written out by hand and put into the footer of each command made by add_command, so an option
// added to `app` has to be named here too.
constexpr const char* kGlobalOptionsHelp =
    "Global options, anywhere on the line: --settings FILE, --driver NAME[:ARG], --json, --log FILE, "
    "--records WHERE, --station NAME, --operator NAME, --batch TEXT, -q/--quiet, -v/--verbose.";

// Set by the first stop signal, whichever it is, and never cleared. Commands see it through
// Environment. It is separate from RunCancel, which is what ends running work, so a first Ctrl+C
// can set this one alone.
std::atomic<bool> g_interrupted{false};

// Never destroyed: the signal thread may still be cancelling it while the program ends.
ff::CancelToken& RunCancel() {
    // Made at the first call. The language makes that initialisation thread-safe, which matters
    // because the main thread and the signal thread may both get here first.
    static auto* token = new ff::CancelToken;
    return *token;
}

// The console the signal thread tells its stop to, while main's console lives: under --json the
// stop is an event (a service's journal gets an entry with fields), otherwise a line on standard
// error.
class StopTeller {
public:
    void Attach(ff::cli::Console* console) {
        // Waits for a Tell in progress. Once Attach(nullptr) has returned, the signal thread no
        // longer uses the old console, and it may be destroyed.
        std::lock_guard lock(mutex_);
        console_ = console;
    }
    // `writes_finish`: waiting ends and running writes are finished first (a first Ctrl+C, or a
    // service's stop); otherwise everything is cancelled.
    void Tell(int signal, bool writes_finish) {
        std::lock_guard lock(mutex_);
        // Before a console is attached and after it is detached, the stop goes to standard error
        // even under --json.
        if (console_ != nullptr && console_->mode() == ff::cli::OutputMode::Json) {
            // A service stopped by its manager is not asked to interrupt again: the event says
            // what happens, in words and in a field.
            console_->Event("stop", {}, {{"signal", SignalName(signal)},
                                         {"running_writes", writes_finish ? "finish" : "stop"},
                                         {"text", writes_finish ? ff::cli::Tr("interrupted: waiting ends; a running "
                                                                              "write is finished first")
                                                                : ff::cli::Tr("stopping")}});
            return;
        }
        std::cerr << "\n"
                  << (writes_finish ? ff::cli::Tr("interrupted: waiting ends; a running write is finished first "
                                                  "(interrupt again to stop it)")
                                    : ff::cli::Tr("stopping"))
                  << "\n";
    }

private:
    static const char* SignalName(int signal) {
        switch (signal) {
            case SIGINT: return "SIGINT";
            case SIGTERM: return "SIGTERM";
            // The watched set holds three signals, so what is left here is SIGHUP. A signal added
            // to the set in main needs a case of its own.
            default: return "SIGHUP";
        }
    }
    std::mutex mutex_;
    ff::cli::Console* console_ = nullptr;
};

// Never destroyed, as the cancel token.
StopTeller& Stops() {
    static auto* teller = new StopTeller;
    return *teller;
}

// Stops are told to `console` while this lives.
struct StopsToldTo {
    // An object of this type must be declared after its console: locals are destroyed in reverse
    // order, so the teller lets go of the console before the console is gone.
    explicit StopsToldTo(ff::cli::Console& console) { Stops().Attach(&console); }
    ~StopsToldTo() { Stops().Attach(nullptr); }
    // The end of a copy would detach the console while the first object still stands for it.
    StopsToldTo(const StopsToldTo&) = delete;
    StopsToldTo& operator=(const StopsToldTo&) = delete;
};

// Signals are taken by a thread of their own. The first Ctrl+C ends waiting for devices and
// lets running sessions finish; a second one, SIGTERM or SIGHUP cancels everything at once:
// every wait ends and a device being written is closed.
void WatchSignals(sigset_t signals) {
    // The set is captured by value, since the detached thread outlives this call. Signals are
    // taken by sigwait in ordinary code and not in a handler, which is why Tell may lock a mutex
    // and write to streams.
    std::thread([signals] {
        while (true) {
            int signal = 0;
            if (sigwait(&signals, &signal) != 0) continue;
            // A first Ctrl+C finds `first` true and is only told, so running sessions go on. A
            // second finds it false and cancels. A third finds the token cancelled and does
            // nothing. SIGTERM or SIGHUP takes the cancelling branch even as the first signal.
            const bool first = !g_interrupted.exchange(true);
            if (signal == SIGINT && first) {
                Stops().Tell(signal, true);
            } else if (!RunCancel().Cancelled()) {
                // Told before cancelling, so that the stop is announced ahead of what the ending
                // work reports.
                Stops().Tell(signal, false);
                RunCancel().Cancel();
            }
        }
    }).detach();
}

// --json on the command line, before any "--": errors found before the options are parsed are
// then told as JSON events too. (A settings file's `json = true` counts once it is parsed.) The
// records commands' --json is the form of their listing, which has no events.
bool JsonAsked(const std::vector<std::string>& args) {
    // The first of these three words decides: `--json records list` asks for events, `records list
    // --json` does not.
    for (const std::string& arg : args) {
        if (arg == "--" || arg == "records") return false;
        if (arg == "--json") return true;
    }
    return false;
}

// A usage or settings error: a line on standard error for people and, under --json, a `report`
// event with its cause for programs (in a service's journal when standard output is its stream).
int UsageError(bool json, const char* cause, const std::string& text) {
    std::cerr << "flashfeeder-cli: " << text << "\n";
    if (json) {
        // Has a console of its own, because a usage error can arise before main has made one.
        ff::cli::Console console(ff::cli::OutputMode::Json, ff::cli::Verbosity::Quiet);
        if (ff::cli::StandardOutputIsJournal()) console.SendEventsTo(ff::cli::SystemJournal());
        console.Event("report", {}, {{"kind", "error"}, {"cause", cause}, {"text", text},
                                     {"exit_code", ff::cli::kExitUsage}});
    }
    return ff::cli::kExitUsage;
}

}  // namespace

// Works in a fixed order: signals are blocked and watched, the options declared, the settings file
// read, the command line parsed and the option combinations checked. The records commands return
// before a console or driver is made. The other commands share one console, driver and clock
// through `env`, and their exit code passes the output check at the end. A usage error returns
// kExitUsage early, and --help and --version return 0.
int main(int argc, char** argv) {
    // Comes first, because the usage errors below are already worded through Tr.
    ff::cli::SetUpTranslations();
    // A reader that goes away or a file size limit must not kill a write: such output errors
    // are reported instead.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by every thread made from here
    // Started only after the signals are blocked. sigwait needs them blocked in every thread; a
    // thread made before the mask would still take them with their default action, which ends the
    // program.
    WatchSignals(signals);

    CLI::App app{"Write firmware into devices attached through an FTDI bridge."};
    app.set_version_flag("--version", std::string("flashfeeder-cli ") + FLASHFEEDER_VERSION);
    // Exactly one command must be given. The branches at the end rely on it: what is not records,
    // list, info or selftest is taken to be flash.
    app.require_subcommand(1);
    app.footer(ff::cli::ExitCodesHelp());
    app.fallthrough();  // the options below are taken after the command as well
    // A station's settings: the same options, read from a file; the command line wins.
    CLI::Option* settings_option =
        app.set_config("--settings", "", "Read options from this settings file (see docs/station.md)");
    // An unknown name in the settings file becomes a ConfigError, so a misspelt option stops the
    // run instead of being passed over.
    app.allow_config_extras(CLI::config_extras_mode::error);

    std::optional<std::string> driver_selection;
    bool json = false;
    std::optional<std::string> log_file;
    bool quiet = false;
    bool verbose = false;
    app.add_option("--driver", driver_selection,
                   "Driver: ftdi[:BAUD], sim or sim:SCENARIO.json (default $FLASHFEEDER_DRIVER, else ftdi)");
    app.add_flag("--json", json, "Print JSON Lines events only (see docs/cli.md)");
    app.add_option("--log", log_file, "Append every line, stamped, to this file");
    ff::cli::RecordsOptions records_options;
    app.add_option("--records", records_options.location,
                   "Where records of writes go: FILE, postgresql://... (kept on this station first, "
                   "then forwarded) or off (default $FLASHFEEDER_RECORDS, else the data folder)");
    app.add_option("--station", records_options.station, "Station name in records (default: the host name)");
    app.add_option("--operator", records_options.operator_name,
                   "Operator name in records (default: the user the program runs as)");
    app.add_option("--batch", records_options.batch, "Batch or work order in records");
    // Captures nothing: the token is reached through RunCancel and never destroyed, so this may be
    // called at any time until the program ends.
    records_options.cancelled = [] { return RunCancel().Cancelled(); };
    auto* quiet_flag = app.add_flag("-q,--quiet", quiet, "Print results and errors only");
    // The parser refuses -q and -v together, so the order in which the verbosity is chosen further
    // down does not matter.
    app.add_flag("-v,--verbose", verbose, "Print every line, the one per block written as well")->excludes(quiet_flag);
    // `app` owns the command. The returned pointer serves to add options now and to ask after
    // parsing whether the command was given.
    auto add_command = [&app](const char* name, const char* description) {
        CLI::App* command = app.add_subcommand(name, description);
        command->footer(std::string(kGlobalOptionsHelp) + "\n\n" + ff::cli::ExitCodesHelp());
        return command;
    };

    add_command("list", "List the FTDI devices the driver sees");

    // One selection serves info, flash and selftest, since a run has only one command. The options
    // are bound to it by reference, so it has to live until the parse is done.
    ff::cli::DeviceSelection selection;
    auto add_selection = [&selection](CLI::App* command) {
        command->add_option("--serial", selection.serial, "Serial number of the device");
        command->add_option("--port", selection.port, "USB port path of the device, as `list` shows it");
    };
    std::optional<std::string> info_image;
    auto* info = add_command("info", "Identify a device and judge an image for it");
    add_selection(info);
    info->add_option("IMAGE", info_image, "Image file (default: the built-in image)");

    ff::cli::FlashOptions flash_options;
    std::optional<std::string> flash_image;
    // A plain flag and its count: this CLI11 sets an optional flag to false even when absent.
    bool confirm = false;
    auto* flash = add_command("flash", "Write an image into devices");
    flash->add_option("IMAGE", flash_image, "Image file (default: the built-in image)");
    flash->add_option("--image", flash_image, "Image file, as IMAGE (the name a settings file uses)");
    add_selection(flash);
    flash->add_flag("--all", flash_options.all, "Write every supported device attached, at once");
    flash->add_flag("--wait", flash_options.wait, "Wait for a supported device to be plugged in");
    flash->add_flag("--loop", flash_options.loop,
                    "Go on waiting for the next device after each write, until interrupted");
    flash->add_option("--timeout", flash_options.wait_timeout_s,
                      "With --wait: seconds to wait for a device before giving up");
    auto* confirm_flag = flash->add_flag("--confirm,!--no-confirm", confirm,
                    "After the write, wait for the device to come back and check the version it "
                    "runs (default: on with --loop)");
    flash->add_option("--confirm-timeout", flash_options.confirm_timeout_s,
                      "Seconds to wait for a written device to come back")
        ->capture_default_str();
    flash->add_flag("--dont-check-version", flash_options.dont_check_version,
                    "Skip the loader generation rule");
    flash->add_flag("--dry-run", flash_options.dry_run,
                    "Identify the device and check the image, then tell what would be written and an "
                    "estimate of the time, sending no erase and no write");
    flash->add_option("--replug-grace", flash_options.replug_grace_ms,
                      "With --loop --no-confirm: milliseconds a written device must stay away to "
                      "count as a new one")
        ->capture_default_str();
    std::optional<std::string> serve;
    flash->add_option("--serve", serve,
                      "Serve the station's live page, /metrics and /api/status at [ADDR:]PORT "
                      "(loopback unless ADDR is given; default $FLASHFEEDER_SERVE)")
        ->envname("FLASHFEEDER_SERVE");

    auto* selftest = add_command("selftest", "Run the device's self-test");
    add_selection(selftest);

    auto* records = app.add_subcommand("records", "Read the records of writes, or forward them");
    records->require_subcommand(1);
    // One set of options serves list, yield, causes and repeats. --port, --result and --limit are
    // added for list alone.
    ff::cli::ReadOptions read_options;
    auto add_read_options = [&read_options](CLI::App* command) {
        command->add_option("--since", read_options.since,
                            "From this time on: 2026-12-14, 2026-12-14T08:00 (local time unless followed by Z "
                            "or an offset such as +03:00), or 12h, 7d back");
        command->add_option("--until", read_options.until, "Before this time, as --since");
        command->add_option("--station", read_options.filter.station, "Only this station");
        command->add_option("--batch", read_options.filter.batch, "Only this batch or work order");
        command->add_option("--image", read_options.filter.image_sha256,
                            "Only this image: the SHA-256 of its payload, as records keep it");
        command->add_option("--serial", read_options.filter.serial, "Only this device serial number");
        command->add_option("--csv-separator", read_options.csv.separator,
                            "With --csv: the separator, one character such as ; or the word tab")
            ->capture_default_str();
        command->add_flag("--csv-bom", read_options.csv.bom,
                          "With --csv: begin with a UTF-8 byte order mark, for spreadsheets");
    };
    // Separate from the global `json`: the parser tries a command's own options before it falls
    // back on those of `app`, so `records list --json` sets read_json and leaves `json` false.
    bool read_json = false;
    bool read_csv = false;
    auto add_formats = [&read_json, &read_csv](CLI::App* command, const char* json_help) {
        auto* json_flag = command->add_flag("--json", read_json, json_help);
        command->add_flag("--csv", read_csv, "Values separated by commas (or --csv-separator), a header line first")
            ->excludes(json_flag);
    };
    auto* records_list = records->add_subcommand("list", "List records, newest first");
    add_read_options(records_list);
    records_list->add_option("--port", read_options.filter.port, "Only this USB port path");
    records_list->add_option("--result", read_options.filter.result,
                             "Only this result: confirmed, written, mismatch, failed, refused, stopped");
    records_list->add_option("--limit", read_options.filter.limit, "At most this many records");
    add_formats(records_list, "One JSON object per line");
    std::string show_id;
    bool show_json = false;
    auto* records_show = records->add_subcommand("show", "Show one record with its log lines");
    records_show->add_option("RECORD_ID", show_id, "The record's id")->required();
    records_show->add_flag("--json", show_json, "As one JSON object");
    auto* records_sync = records->add_subcommand("sync", "Forward the records not yet in the central database");
    std::string yield_by = "day";
    // The check on --by lets through only the four listed words, so RunRecordsYield is not called
    // with another grouping.
    auto* records_yield = records->add_subcommand(
        "yield", "Attempts, devices, written, confirmed, first-pass yield and failures by stage");
    records_yield->add_option("--by", yield_by, "Per day (local), image, station or batch")
        ->check(CLI::IsMember({"day", "image", "station", "batch"}))
        ->capture_default_str();
    add_read_options(records_yield);
    add_formats(records_yield, "One JSON object per group and line");
    auto* records_causes = records->add_subcommand(
        "causes", "Attempts by the cause of how they ended, and the first-pass failures by cause");
    add_read_options(records_causes);
    add_formats(records_causes, "One JSON object per cause and line");
    auto* records_repeats = records->add_subcommand("repeats", "Serial numbers written more than once");
    add_read_options(records_repeats);
    add_formats(records_repeats, "One JSON object per serial number and line");

    // The program's name is left out. With an argc of 0 the end would lie before the beginning;
    // max makes the range empty instead.
    std::vector<std::string> arguments(argv + 1, argv + std::max(argc, 1));
    const bool json_asked = JsonAsked(arguments);
    const auto settings = ff::cli::SettingsFileNamed(arguments);
    if (settings) {
        ff::cli::SettingsRead read = ff::cli::ReadSettingsFile(*settings);
        // Nothing is parsed yet, so `json` is still false and only the scan of the arguments can
        // tell that events are wanted.
        if (!read.ok()) return UsageError(json_asked, "settings", ff::cli::Fill(ff::cli::Tr("settings: %1"), {read.error}));
        ff::cli::UseSettingsText(app, *settings_option, std::move(read.text));
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ConfigError& e) {
        // ConfigError derives from ParseError, so its handler has to stand first. Both flags are
        // asked, because `json` may have been set before the parse failed.
        return UsageError(json_asked || json, "settings",
                          ff::cli::Fill(ff::cli::Tr("settings: %1 (unknown name or value; see docs/station.md)"),
                                        {ff::PrintableText(e.what())}));
    } catch (const CLI::ParseError& e) {
        // The parser also throws for --help and --version, with exit code 0; app.exit prints the
        // text asked for and returns that 0.
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        const bool as_json = json_asked || json;
        std::string text = ff::PrintableText(e.what());
        // The fault may lie in the file and not in what the user typed, so the message names the
        // file too.
        if (settings) {
            text += "; " + ff::cli::Fill(ff::cli::Tr("options were read from the settings file %1 as well"),
                                         {ff::PrintableText(*settings)});
        }
        if (!as_json) {
            // Called for the message it prints. The code it returns is the parser's own and is
            // dropped in favour of kExitUsage.
            app.exit(e);
            if (settings) {
                std::cerr << "flashfeeder-cli: "
                          << ff::cli::Fill(ff::cli::Tr("options were read from the settings file %1 as well"),
                                           {ff::PrintableText(*settings)})
                          << "\n";
            }
            return ff::cli::kExitUsage;
        }
        return UsageError(true, "usage", text);
    }
    // Only flash has --all, so this can apply to no other command, although the selection is
    // shared.
    if (flash_options.all && (selection.serial || selection.port)) {
        return UsageError(json, "usage",
                          ff::cli::Tr("--all takes every device; it cannot be combined with --serial or --port"));
    }

    // `confirm` is true here only for an explicit --confirm, as the default that --loop brings is
    // worked out later. `--dry-run --no-confirm` therefore passes.
    if (flash_options.dry_run && (flash_options.wait || flash_options.loop || confirm)) {
        return UsageError(json, "usage", ff::cli::Tr("--dry-run writes nothing; it cannot be combined with --wait, "
                                                     "--loop or --confirm"));
    }

    if (records->parsed()) {
        // --csv wins over the global --json, so `--json records list --csv` prints CSV. The
        // command's own --json cannot meet --csv, since the two exclude each other.
        read_options.format = read_csv                 ? ff::cli::ListFormat::Csv
                              : (read_json || json)    ? ff::cli::ListFormat::Json
                                                       : ff::cli::ListFormat::Table;
        // `records` requires exactly one subcommand, so one of these lines returns and no records
        // command goes on to create a driver.
        if (records_list->parsed()) return ff::cli::RunRecordsList(records_options, read_options);
        if (records_show->parsed()) return ff::cli::RunRecordsShow(records_options, show_id, show_json || json);
        if (records_sync->parsed()) return ff::cli::RunRecordsSync(records_options);
        if (records_yield->parsed()) return ff::cli::RunRecordsYield(records_options, read_options, yield_by);
        if (records_causes->parsed()) return ff::cli::RunRecordsCauses(records_options, read_options);
        if (records_repeats->parsed()) return ff::cli::RunRecordsRepeats(records_options, read_options);
    }

    // Cursor control and colour only where a terminal understands them.
    const char* term = std::getenv("TERM");
    // A pipe or a file fails the first test, and a terminal whose TERM is unset, empty or "dumb"
    // fails the others. Without --json these get Plain output.
    const bool capable_terminal = ::isatty(STDOUT_FILENO) && term != nullptr && *term != '\0' &&
                                  std::string_view(term) != "dumb";
    const char* no_colour = std::getenv("NO_COLOR");
    const ff::cli::OutputMode mode = json               ? ff::cli::OutputMode::Json
                                     : capable_terminal ? ff::cli::OutputMode::Terminal
                                                        : ff::cli::OutputMode::Plain;
    const ff::cli::Verbosity verbosity = quiet     ? ff::cli::Verbosity::Quiet
                                         : verbose ? ff::cli::Verbosity::Verbose
                                                   : ff::cli::Verbosity::Normal;
    // An empty NO_COLOR counts as unset and leaves colour allowed.
    ff::cli::Console console(mode, verbosity, no_colour == nullptr || *no_colour == '\0');
    // Under a service manager, the events become native journal entries with priorities and fields.
    if (mode == ff::cli::OutputMode::Json && ff::cli::StandardOutputIsJournal()) {
        console.SendEventsTo(ff::cli::SystemJournal());
    }
    if (log_file) {
        std::string error;
        // Opened before the driver is created, so a log file that cannot be opened ends the run
        // before any device is touched.
        if (!console.OpenLogFile(*log_file, error)) return UsageError(json, "usage", error);
    }
    ff::CreatedDriver driver = ff::CreateDriver(ff::DriverSelection(driver_selection), ff::SystemClock());
    if (!driver.driver) return UsageError(json, "usage", driver.error);
    const StopsToldTo stops_told(console);
    // Ties the token to time: waits made through this clock end when RunCancel is cancelled, so
    // commands should wait through `env` and not on the system clock.
    ff::CancellableClock clock(ff::SystemClock(), RunCancel());
    ff::cli::Environment env{console, *driver.driver, clock, g_interrupted, nullptr};

    int code = ff::cli::kExitSuccess;
    if (app.got_subcommand("list")) {
        code = ff::cli::RunList(env);
    } else if (info->parsed()) {
        code = ff::cli::RunInfo(env, selection,
                                info_image ? std::optional<std::filesystem::path>(*info_image) : std::nullopt);
    } else if (selftest->parsed()) {
        code = ff::cli::RunSelfTest(env, selection);
    } else {
        // Left unset when no image was named, which stands for the built-in one.
        if (flash_image) flash_options.image = *flash_image;
        flash_options.selection = selection;
        // Either form of the flag counts, so `--loop --no-confirm` has a count of 1 and gives
        // false. With neither form the answer follows --loop: true for `--loop`, false for a
        // single write.
        flash_options.confirm = confirm_flag->count() > 0 ? confirm : flash_options.loop;
        // Before any device is touched: a write whose record could not be kept is not begun. A
        // dry run writes nothing, so it leaves no record and serves no page.
        ff::cli::RecordContext record_context;
        // Declared after record_context, which StartLiveView is given, so that the view is
        // destroyed before the context.
        std::unique_ptr<ff::cli::LiveView> live;
        if (flash_options.dry_run) {
            // && works from left to right: the records are opened, then the live page is started
            // if one was asked for, and only when both succeed does RunFlash begin.
            code = ff::cli::RunFlash(env, flash_options);
        } else if (ff::cli::OpenRecordsForWrite(console, records_options, record_context, code) &&
            (!serve || ff::cli::StartLiveView(console, *serve, record_context, RunCancel(), live, code))) {
            env.records = &record_context;
            env.live = live.get();
            code = ff::cli::RunFlash(env, flash_options);
        }
    }
    // Settled before the code is logged, so the log file shows the code the program returns. The
    // failure is asked for again below, because writing that last line can itself fail. Only
    // success is replaced: a failed write keeps its own code, whatever became of the output.
    if (console.OutputFailure() && code == ff::cli::kExitSuccess) code = ff::cli::kExitOutputFailed;
    console.LogFileOnly("exit code " + std::to_string(code));
    if (const auto failure = console.OutputFailure()) {
        std::cerr << "flashfeeder-cli: " << ff::cli::Fill(ff::cli::Tr("%1; output is incomplete"), {*failure}) << "\n";
        if (code == ff::cli::kExitSuccess) code = ff::cli::kExitOutputFailed;
    }
    return code;
}

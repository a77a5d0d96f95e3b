#include "cli/commands.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/dry_run.h"
#include "cli/translate.h"
#include "device/access.h"
#include "cli/records_command.h"
#include "cli/serve.h"
#include "records/attempt_log.h"
#include "device/change_passes.h"
#include "device/device_watch.h"
#include "device/discovery.h"
#include "device/self_test.h"
#include "device/texts.h"
#include "flash/sector_maps.h"
#include "image/builtin_image.h"
#include "image/firmware_image.h"
#include "link/frames.h"

namespace ff::cli {
namespace {

using nlohmann::json;

// Names the udev rule where it is installed and the group a service account joins.
std::string PermissionHint() {
    const DeviceAccess access = FindDeviceAccess();
    // With the rule installed, the group is what remains to be tried. The placeholders differ
    // between the two texts: here the group is %2, used twice, and in the other it is %1.
    if (access.rule_installed) {
        return Fill(Tr("permission denied: the udev rule %1 grants access to the user at this computer's "
                       "seat; add the user to group %2 (sudo usermod -aG %2 NAME, then log in again), "
                       "then plug the device in again"),
                    {access.rule_path, access.group});
    }
    return Fill(Tr("permission denied: install the udev rule 70-flashfeeder-ftdi.rules into "
                   "/etc/udev/rules.d (then sudo udevadm control --reload) or add the user to group %1 "
                   "(sudo usermod -aG %1 NAME, then log in again), then plug the device in again"),
                {access.group});
}
const char* BusyText() { return Tr("the device is held by another program"); }



// A device session's events on the console, each line also kept for the device's record.
class ConsoleEvents final : public SessionEvents {
public:
    // `live` (may be null): the live page, which follows the same events.
    ConsoleEvents(Console& console, records::AttemptLog& log, LiveView* live)
        : console_(console), log_(log), live_(live) {}

    void OnLogLine(const LogLineEvent& e) override {
        console_.Log(TagOf(e.device), e.text);
        log_.Add(e.text);
    }
    void OnReport(const ReportEvent& e) override {
        e.is_error ? console_.Error(TagOf(e.device), e.text) : console_.Info(TagOf(e.device), e.text);
        log_.Add(e.is_error ? "error: " + e.text : e.text);
    }
    void OnStage(const StageEvent& e) override {
        if (live_ != nullptr) live_->Stage(TagOf(e.device), e.stage);
    }
    void OnWorkerLine(const WorkerLineEvent& e) override {
        if (e.line.kind == WorkerLineKind::AllFfBlock) {
            // A warning the user must see, as the window shows it in a box.
            const std::string text = WorkerLineBody(e.line);
            console_.JobWarning(TagOf(e.device), e.line, text);
            log_.Add("error: " + text);
        } else {
            console_.WorkerLine(TagOf(e.device), e.line, e.text);
            log_.Add(e.text);
        }
        if (live_ != nullptr) live_->WorkerLine(TagOf(e.device), e.line);
    }
    void OnProgress(const ProgressEvent& e) override {
        console_.Progress(TagOf(e.device), std::min(e.percent, 100));
        if (live_ != nullptr) live_->Progress(TagOf(e.device), e.percent);
    }
    void OnIdentified(const IdentifiedEvent& e) override {
        if (live_ != nullptr) live_->Identified(TagOf(e.device), e.found);
    }
    // The session's last event: what the device's result is told from.
    void OnResult(const ResultEvent& e) override { result_ = e.outcome; }
    const std::optional<SessionOutcome>& result() const { return result_; }

private:
    Console& console_;
    records::AttemptLog& log_;
    LiveView* live_;
    std::optional<SessionOutcome> result_;
};

// The selection is captured by value, so the filter stays usable after the caller's selection is
// gone. A field that is not set matches any device; with both set, both must match.
DeviceFilter FilterOf(const DeviceSelection& selection) {
    return [selection](const ListedDevice& d) {
        return (!selection.serial || d.serial == *selection.serial) &&
               (!selection.port || d.port == *selection.port);
    };
}

EnumerationResult Enumerate(Environment& env, const DeviceSelection& selection, bool all) {
    ConsoleLines lines(env.console);
    return EnumerateDevices(env.driver, env.clock, lines, kDescriptionPrefix, FilterOf(selection), all,
                            RefusedIndex::PassOver);
}

// No supported device to work on: says why and gives the matching exit code.
int ReportNoDevice(Environment& env, const EnumerationResult& listing) {
    if (env.clock.Cancelled()) return kExitInterrupted;
    if (listing.permission_denied) {
        env.console.Error({}, PermissionHint(), CauseName(Cause::Permission));
        return kExitPermission;
    }
    env.console.Error({}, Translate(kTextDeviceNotFound), CauseName(Cause::NotFound));
    return kExitNoDevice;
}

// Only a refused permission and a busy device have codes of their own; any other open failure
// counts as no device. OpenFailureMessage turns these codes back into text, so a new case here
// needs one there too.
int OpenFailureCode(DriverStatus status) {
    switch (status) {
        case DriverStatus::PermissionDenied: return kExitPermission;
        case DriverStatus::DeviceBusy: return kExitBusy;
        default: return kExitNoDevice;
    }
}

// What the user is told when a device cannot be opened, by the exit code of its cause.
std::string OpenFailureMessage(int code) {
    if (code == kExitPermission) return PermissionHint();
    if (code == kExitBusy) return BusyText();
    return Translate(kTextNoSupportedDevice);
}

std::optional<ImageToWrite> LoadImage(Console& console, const std::optional<std::filesystem::path>& path,
                                      std::optional<std::uint16_t>* stored_checksum = nullptr) {
    ImageVerdict verdict;
    ImageToWrite image;
    if (path) {
        image.source = path->string();
        verdict = ReadImageFile(*path);
    } else {
        image.source = Tr("built-in image");
        verdict = ValidateImage(BuiltinImage());
    }
    if (!verdict.accepted()) {
        console.Error({}, std::string(Translate(kTextInvalidImage)) + ": " + image.source + ": " + verdict.reason,
                      CauseName(Cause::ImageInvalid));
        return std::nullopt;
    }
    if (stored_checksum != nullptr) *stored_checksum = verdict.checksum_stored;
    image.version = verdict.version;
    image.date = verdict.date;
    image.payload = std::move(verdict.payload);
    return image;
}

// A device's outcome and the lines its session logged.
struct DeviceRun {
    SessionOutcome outcome;
    std::vector<std::string> log;
};

// What keeping a device's record came to.
struct KeptRecord {
    bool wanted = false;                   // records are kept at all
    std::optional<std::string> record_id;  // the record's id, once kept
};

KeptRecord KeepRecord(Environment& env, const DeviceRun& run) {
    KeptRecord kept;
    // Leaves `wanted` false, which tells ReportOutcome that a missing id is no failure. With
    // `wanted` true, a missing id means that the record could not be kept.
    if (env.records == nullptr || !env.records->recorder) return kept;
    kept.wanted = true;
    kept.record_id = RecordAttempt(env.console, *env.records, TagOf(run.outcome.device.listed), run.outcome, run.log);
    return kept;
}


// The one result event and the one summary line of a device the program worked on, once its
// record is kept.
int ReportOutcome(Environment& env, const DeviceRun& run, const ImageToWrite& image, const KeptRecord& kept) {
    const SessionOutcome& o = run.outcome;
    int code = ExitCodeOf(o);
    const DeviceTag tag = TagOf(o.device.listed);
    const std::optional<std::string>& record_id = kept.record_id;
    Cause cause = o.cause;
    if (kept.wanted && !record_id) {
        code = MostSevere({code, kExitRecordFailed});
        // The device's own cause comes first; a device that went well is failed by its record.
        if (cause == Cause::None) cause = Cause::RecordNotStored;
    }
    json fields = {{"stage", StageName(o.stage)},
                   {"result", ResultName(o.result)},
                   {"cause", CauseName(cause)},
                   {"message", o.message},
                   {"last_status", o.last_status},
                   {"firmware_before", VersionField(o.device.DeviceVersion())},
                   {"loader_version", VersionField(o.device.LoaderVersion())},
                   {"image_version", DisplayText(image.version)},
                   {"protected_sectors", o.protected_sectors},
                   {"duration_s", o.duration_ms / 1000.0},
                   {"confirmation", ConfirmationName(o.confirmation)},
                   {"exit_code", code}};
    if (cause == Cause::Refused) fields["device_status"] = o.last_status;
    if (record_id) fields["record_id"] = *record_id;
    if (env.records != nullptr && env.records->image) fields["image_sha256"] = env.records->image->sha256;
    if (o.confirmation == Confirmation::Confirmed || o.confirmation == Confirmation::Mismatch) {
        fields["firmware_after"] = DisplayText(o.firmware_after);
    }
    env.console.Event("result", tag, fields);
    if (env.live != nullptr) env.live->Finished(tag, o);
    std::string summary = Fill(Tr("summary: serial %1, port %2, firmware before %3, image %4, %5, %6: %7"),
                               {tag.serial.empty() ? "?" : tag.serial, tag.port.empty() ? "?" : tag.port,
                                VersionOrUnknown(o.device.DeviceVersion()), DisplayText(image.version),
                                Seconds(o.duration_ms), StageName(o.stage), ResultName(o.result)});
    if (o.confirmation != Confirmation::NotAsked) {
        summary += Fill(Tr(" (confirmation: %1)"), {ConfirmationName(o.confirmation)});
    }
    env.console.Summary(summary + ", " + o.message, code == kExitSuccess);
    return code;
}

int WorstOf(const std::vector<int>& codes) { return MostSevere(codes); }

SessionOptions SessionOptionsOf(const FlashOptions& options) {
    SessionOptions s;
    s.dont_check_version = options.dont_check_version;
    s.confirm = options.confirm;
    // The option is in seconds and the session counts in milliseconds: 30 becomes 30000.
    s.confirm_timeout_ms = options.confirm_timeout_s * 1000;
    return s;
}

// A device's session that has ended, with the exit code of its outcome (none while its outcome
// is a step on the way).
struct EndedRun {
    DeviceRun run;
    std::optional<int> code;
};

// Runs device sessions, each on its own thread with its own link. Each device's outcome is
// reported, and its record kept, the moment its session ends, whatever the other devices do.
class SessionRunner {
public:
    // `loader_start_is_step`: a device whose loader was started is expected back, so that
    // start is not yet its outcome (its record and result wait for the session after).
    SessionRunner(Environment& env, PassSource& passes, const ImageToWrite& image, SessionOptions options,
                  bool loader_start_is_step)
        : env_(env), passes_(passes), image_(image), options_(std::move(options)),
          loader_start_is_step_(loader_start_is_step) {}
    // Destroying a std::thread that is still joinable ends the program, and the threads use this
    // object's members. Joining here covers the paths that leave without calling JoinAll, and
    // blocks until the running sessions end.
    ~SessionRunner() { JoinAll(); }
    // The threads hold `this`, so the runner must stay where it was made.
    SessionRunner(const SessionRunner&) = delete;
    SessionRunner& operator=(const SessionRunner&) = delete;

    // Starts the device's session on a thread of its own. Where no thread can be made (the
    // process is out of threads or address space), the session runs on the calling thread
    // instead: slower for the others, but the device is written and its record kept.
    void Start(const ListedDevice& device) {
        {
            std::lock_guard lock(mutex_);
            const std::uint64_t id = next_id_++;
            try {
                threads_.emplace(id, std::thread([this, device, id] {
                    Run(device);
                    std::lock_guard done(mutex_);
                    finished_.push_back(id);
                }));
                return;
            } catch (const std::system_error& e) {
                env_.console.Error(TagOf(device), Fill(Tr("no thread for the session (%1): it runs on the main thread"),
                                                       {e.what()}));
            }
        }
        Run(device);
    }

    // Waits up to `ms` for a session to end; the runs that ended since the last call. The
    // threads of the sessions that have ended are joined, so that a long loop holds none.
    std::vector<EndedRun> TakeEnded(std::uint32_t ms) {
        std::vector<std::thread> finished;
        std::vector<EndedRun> ended;
        {
            std::unique_lock lock(mutex_);
            ended_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !ended_.empty(); });
            ended = std::exchange(ended_, {});
            for (const std::uint64_t id : std::exchange(finished_, {})) {
                const auto it = threads_.find(id);
                if (it == threads_.end()) continue;  // joined by JoinAll already
                finished.push_back(std::move(it->second));
                threads_.erase(it);
            }
        }
        for (std::thread& t : finished) t.join();
        return ended;
    }

    void JoinAll() {
        std::map<std::uint64_t, std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
            finished_.clear();
        }
        for (auto& [id, t] : threads) t.join();
    }

    // Reports an outcome held back as a step (a loader start no session followed).
    int Report(const DeviceRun& run) {
        // The record outside the lock: the records of devices that end together then go into
        // the store together.
        const KeptRecord kept = KeepRecord(env_, run);
        // Held over the whole report, so the event, the live page update and the summary line of
        // one device are not mixed with those of another that ends at the same time.
        std::lock_guard lock(report_mutex_);
        return ReportOutcome(env_, run, image_, kept);
    }

private:
    void Run(const ListedDevice& device) {
        records::AttemptLog attempt_log;
        ConsoleEvents events(env_.console, attempt_log, env_.live);
        if (env_.live != nullptr) env_.live->DeviceStarted(TagOf(device));
        SilentTones tones(env_.clock);
        env_.console.Event("device", TagOf(device), {{"index", device.index}, {"description", device.description}});
        EndedRun ended;
        const SessionOutcome returned =
            RunDeviceSession(env_.driver, env_.clock, tones, events, passes_, device, image_, options_);
        ended.run.outcome = events.result().value_or(returned);
        ended.run.log = attempt_log.Lines();
        if (loader_start_is_step_ && ended.run.outcome.LoaderStarted() && !env_.clock.Cancelled()) {
            env_.console.Event("step", TagOf(device), {{"step", "loader started"}, {"text", Translate(kTextReplugDevice)}, {"message", Translate(kTextReplugDevice)}});
            env_.console.Note(Fill(Tr("%1: loader started; plug the device in again to write it"),
                                   {TagOf(device).Label()}));
        } else {
            ended.code = Report(ended.run);
        }
        std::lock_guard lock(mutex_);
        ended_.push_back(std::move(ended));
        ended_cv_.notify_all();
    }

    Environment& env_;
    PassSource& passes_;
    const ImageToWrite& image_;
    const SessionOptions options_;
    const bool loader_start_is_step_;
    std::mutex report_mutex_;  // one result at a time
    std::mutex mutex_;         // guards threads_, finished_, next_id_ and ended_
    std::condition_variable ended_cv_;
    std::map<std::uint64_t, std::thread> threads_;  // by session, until joined
    std::vector<std::uint64_t> finished_;          // sessions whose thread has nothing left to do
    std::uint64_t next_id_ = 0;
    std::vector<EndedRun> ended_;
};

// The supported devices attached now, by a listing without the log lines, pauses and attempts
// of a pass.
std::vector<DeviceKey> AttachedNow(Environment& env, const DeviceSelection& selection) {
    std::vector<DeviceKey> keys;
    std::uint32_t count = 0;
    if (env.driver.CountDevices(count) != DriverStatus::Ok) return keys;
    const DeviceFilter wanted = FilterOf(selection);
    for (std::uint32_t i = 0; i < count; ++i) {
        const ListingEntry entry = ReadListingAt(env.driver, i, kDescriptionPrefix);
        if (entry.supported && wanted(entry.device)) keys.push_back(KeyOf(entry.device));
    }
    return keys;
}

// --wait and --loop: writes each supported device as it is plugged in, as the device watch
// decides, while the sessions of other devices run.
int WatchAndWrite(Environment& env, const FlashOptions& options, const ImageToWrite& image) {
    ChangePasses passes(env.driver, env.clock, [&env](const std::string& line) { env.console.Log({}, line); });
    if (passes.polling_reason()) {
        env.console.Note(Fill(Tr("note: %1; looking for devices once a second instead"), {*passes.polling_reason()}));
    }
    WatchRules rules;
    rules.loop = options.loop;
    rules.at_once = options.all ? std::numeric_limits<std::size_t>::max() : 1;
    rules.replug_grace_ms = options.replug_grace_ms;
    const std::uint32_t start = env.clock.TickMs();
    DeviceWatch watch(rules, start);
    SessionRunner runner(env, passes, image, SessionOptionsOf(options), true);
    std::map<DeviceKey, int> codes;  // each device's exit code, by its last outcome

    env.console.Note(options.loop ? Tr("waiting for devices (Ctrl+C ends)") : Tr("waiting for a device (Ctrl+C ends)"));
    bool timed_out = false;
    std::uint64_t seen = passes.LatestPass();
    std::uint64_t changes = passes.Changes();
    bool pass_now = true;  // the first pass runs at once
    auto take_ended = [&](std::uint32_t ms) {
        for (EndedRun& ended : runner.TakeEnded(ms)) {
            watch.OnEnded(env.clock.TickMs(), ended.run.outcome);
            if (ended.code) codes[ended.run.outcome.key()] = *ended.code;
            pass_now = true;  // a device waiting for a free place may be taken now
            if (options.loop && !env.interrupted && !env.clock.Cancelled()) {
                env.console.Note(Tr("waiting for the next device (Ctrl+C ends)"));
            }
        }
    };
    while (!env.interrupted && !env.clock.Cancelled()) {
        take_ended(0);
        if (const std::uint64_t now_changes = passes.Changes(); now_changes != changes) {
            // Seen at once, a replug shorter than the pass delay is not lost in one pass.
            changes = now_changes;
            watch.OnChange(env.clock.TickMs());
            watch.Observe(env.clock.TickMs(), AttachedNow(env, options.selection));
        }
        if (watch.Done()) break;
        // The time-out bounds each wait: for the first device, and without a loop also for a
        // device expected back after its loader start.
        if (options.wait_timeout_s && !watch.Busy() && (!watch.Started() || !options.loop) &&
            env.clock.TickMs() - watch.IdleSince() >= *options.wait_timeout_s * 1000u) {
            if (!watch.Started()) {
                env.console.Error({}, Translate(kTextDeviceNotFound), CauseName(Cause::NotFound));
                return kExitNoDevice;
            }
            timed_out = true;
            break;
        }
        if (!pass_now && !passes.WaitForPass(seen, 20)) continue;
        pass_now = false;
        const EnumerationResult listing = Enumerate(env, options.selection, true);
        if (env.live != nullptr) {
            std::set<std::string> ports;
            for (const ListedDevice& d : listing.devices) ports.insert(d.port.empty() ? d.serial : d.port);
            env.live->PortsPresent(ports);
        }
        std::vector<DeviceKey> keys;
        for (const ListedDevice& d : listing.devices) keys.push_back(KeyOf(d));
        for (const DeviceKey& key : watch.OnPass(env.clock.TickMs(), keys)) {
            const auto it = std::find_if(listing.devices.begin(), listing.devices.end(),
                                         [&](const ListedDevice& d) { return KeyOf(d) == key; });
            runner.Start(*it);
        }
    }
    // The first Ctrl+C ends the waiting; the sessions that run go on to their end.
    watch.OnStop(env.clock.TickMs());
    runner.JoinAll();
    take_ended(0);
    // A loader start that no session followed is how that device ended.
    bool any_written = false;
    for (SessionOutcome o : watch.Outcomes()) {
        if (o.LoaderStarted()) {
            if (timed_out) {
                o.message += " " + Fill(Tr("(not plugged in again within --timeout %1 s)"),
                                        {std::to_string(*options.wait_timeout_s)});
            }
            codes[o.key()] = runner.Report({o, {}});
        }
        any_written |= o.result == SessionResult::Written || o.result == SessionResult::Confirmed ||
                       o.result == SessionResult::Mismatch;
    }
    // A loop ends only when interrupted; each device's own code is in its result event, and a
    // service manager stopping the loop sees a clean stop.
    if (options.loop || codes.empty()) return kExitInterrupted;
    // The time ran out for a device whose loader was started: no device was written in time.
    if (timed_out && !any_written) return kExitNoDevice;
    std::vector<int> all;
    for (const auto& [key, code] : codes) all.push_back(code);
    return WorstOf(all);
}

}  // namespace

DeviceTag TagOf(const ListedDevice& device) { return {device.serial, device.port}; }
DeviceTag TagOf(const DeviceKey& key) { return {key.serial, key.port}; }

// One decimal is kept: 12340 ms gives "12.3 s". The longest 32-bit time, "4294967.3 s", fits the
// buffer easily.
std::string Seconds(std::uint32_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
    return text;
}

// A version for a JSON event: null where none was read.
json VersionField(const std::optional<TFirmwareVersion>& version) {
    return version ? json(DisplayText(*version)) : json(nullptr);
}
std::string VersionOrUnknown(const std::optional<TFirmwareVersion>& version) {
    return version ? DisplayText(*version) : "?";
}

int ExitCodeOf(const SessionOutcome& o) {
    switch (o.result) {
        case SessionResult::Confirmed: return kExitSuccess;
        case SessionResult::Written:
            if (o.confirmation == Confirmation::NotSeen) return kExitNotConfirmed;
            // Written in full; the stop came while it was being confirmed.
            if (o.confirmation == Confirmation::Interrupted) return kExitInterrupted;
            return kExitSuccess;
        case SessionResult::Mismatch: return kExitMismatch;
        case SessionResult::Refused: return kExitImageRefused;
        case SessionResult::Stopped: return kExitInterrupted;
        case SessionResult::Failed: break;
    }
    switch (o.stage) {
        case SessionStage::Open: return OpenFailureCode(o.device.open_status);
        case SessionStage::Identify: return kExitNotIdentified;
        default: return kExitWriteFailed;
    }
}

int RunList(Environment& env) {
    std::uint32_t count = 0;
    if (const DriverStatus s = env.driver.CountDevices(count); s != DriverStatus::Ok) {
        env.console.Error({}, Fill(Tr("cannot list devices: %1"), {StatusText(s)}));
        return kExitNoDevice;
    }
    bool usable = false;
    std::optional<int> refusal;
    for (std::uint32_t i = 0; i < count; ++i) {
        const ListingEntry entry = ReadListingAt(env.driver, i, kDescriptionPrefix, true);
        const ListedDevice& d = entry.device;
        const DriverStatus described = entry.described;
        const bool supported = entry.ours;
        // Only our own devices are opened to see whether they can be: an adapter that is not
        // ours may be in use by another program, and opening it would disturb it.
        std::optional<DriverStatus> opened;
        if (supported) {
            DriverHandle handle = kNoHandle;
            opened = env.driver.OpenByIndex(i, handle);
            if (*opened == DriverStatus::Ok) env.driver.Close(handle);
        }
        const DriverStatus problem = described != DriverStatus::Ok ? described : opened.value_or(DriverStatus::Ok);
        if (supported && opened == DriverStatus::Ok) usable = true;
        if (problem == DriverStatus::PermissionDenied || problem == DriverStatus::DeviceBusy) {
            refusal = std::max(refusal.value_or(0), OpenFailureCode(problem));
        }
        env.console.Event("device", TagOf(d),
                          {{"index", i},
                           {"description", described == DriverStatus::Ok ? json(d.description) : json(nullptr)},
                           {"supported", supported},
                           {"can_open", opened ? json(*opened == DriverStatus::Ok) : json(nullptr)},
                           {"open_status", opened ? json(StatusText(*opened)) : json(nullptr)}});
        env.console.Say(Fill(Tr("%1  %2  serial %3  port %4  %5  %6"),
                             {std::to_string(i),
                              described == DriverStatus::Ok ? d.description
                                                            : "(" + std::string(StatusText(described)) + ")",
                              d.serial.empty() ? "?" : d.serial, d.port.empty() ? "?" : d.port,
                              supported ? Tr("supported") : Tr("not supported"),
                              !opened                    ? Tr("not opened")
                              : *opened == DriverStatus::Ok ? Tr("can be opened")
                                                            : Fill(Tr("cannot be opened: %1"), {StatusText(*opened)})}));
        if (problem == DriverStatus::PermissionDenied) env.console.Say(Fill(Tr("   hint: %1"), {PermissionHint()}));
        if (problem == DriverStatus::DeviceBusy) env.console.Say(std::string("   ") + BusyText());
    }
    if (count == 0) env.console.Say(Tr("no FTDI devices attached"));
    if (usable) return kExitSuccess;
    return refusal.value_or(kExitNoDevice);
}

int RunInfo(Environment& env, const DeviceSelection& selection,
            const std::optional<std::filesystem::path>& image_path) {
    const EnumerationResult listing = Enumerate(env, selection, false);
    if (listing.devices.empty()) return ReportNoDevice(env, listing);
    const ListedDevice& target = listing.devices.front();
    const DeviceTag tag = TagOf(target);
    ConsoleLines lines(env.console);
    UsbLink link(env.driver, env.clock);
    const FoundDevice found = IdentifyListed(link, env.clock, EventsAbout(lines, KeyOf(target)), target);
    env.console.Say(Fill(Tr("serial:          %1"), {target.serial}));
    env.console.Say(Fill(Tr("port:            %1"), {target.port.empty() ? "?" : target.port}));
    json fields = {{"index", target.index}};
    if (!found.Writable()) {
        // Nothing reliable was read: the records would only show a cleared version.
        const int code = env.clock.Cancelled()                                  ? kExitInterrupted
                         : found.identification == Identification::OpenFailed ? OpenFailureCode(found.open_status)
                                                                               : kExitNotIdentified;
        const std::string why = found.identification == Identification::OpenFailed
                                    ? OpenFailureMessage(code)
                                    : Tr("the device could not be identified (no firmware version or serial number read)");
        env.console.Say(Fill(Tr("compatible:      unknown: %1"), {why}));
        fields["identified"] = false;
        fields["compatible"] = nullptr;
        fields["refusal"] = why;
        fields["exit_code"] = code;
        env.console.Event("info", tag, fields);
        if (code == kExitPermission) env.console.Error(tag, PermissionHint());
        return code;
    }
    const JobGeometry geometry = SelectSectorMap(found.loader_version);
    char part_id[16];
    std::snprintf(part_id, sizeof part_id, "0x%08X", found.loader_version.PartId);
    fields.update({{"identified", true},
                   {"firmware_version", VersionField(found.DeviceVersion())},
                   {"loader_version", VersionField(found.LoaderVersion())},
                   {"part_id", part_id},
                   {"sector_map", geometry.name},
                   {"first_sector", geometry.first_sector},
                   {"last_sector", geometry.last_sector}});
    env.console.Say(Fill(Tr("firmware:        %1"), {VersionOrUnknown(found.DeviceVersion())}));
    env.console.Say(Fill(Tr("loader:          %1"), {VersionOrUnknown(found.LoaderVersion())}));
    env.console.Say(Fill(Tr("part id:         %1"), {part_id}));
    env.console.Say(Fill(Tr("sector map:      %1, writable sectors %2 to %3"),
                         {geometry.name, std::to_string(geometry.first_sector), std::to_string(geometry.last_sector)}));
    const auto image = LoadImage(env.console, image_path);
    int code = kExitSuccess;
    if (!image) {
        code = kExitImageInvalid;
    } else {
        const FlashCommandSet set = SelectFlashCommandSet(found.loader_version, image->version.Type);
        // `info` judges the image by every rule.
        const auto refusal = CheckImageForDevice(found, image->version, image->payload.size(), CompatibilityOptions{});
        fields["command_set"] = std::string(1, set.name);
        fields["image"] = image->source;
        fields["image_version"] = DisplayText(image->version);
        fields["compatible"] = !refusal.has_value();
        fields["refusal"] = refusal ? json(*refusal) : json(nullptr);
        env.console.Say(Fill(Tr("command set:     %1"), {std::string(1, set.name)}));
        env.console.Say(Fill(Tr("image:           %1, %2"), {image->source, DisplayText(image->version)}));
        env.console.Say(refusal ? Fill(Tr("compatible:      no: %1"), {*refusal}) : Tr("compatible:      yes"));
        if (refusal) code = kExitImageRefused;
    }
    fields["exit_code"] = code;
    env.console.Event("info", tag, fields);
    return code;
}

int RunSelfTest(Environment& env, const DeviceSelection& selection) {
    const EnumerationResult listing = Enumerate(env, selection, false);
    if (listing.devices.empty()) return ReportNoDevice(env, listing);
    const ListedDevice& d = listing.devices.front();
    UsbLink link(env.driver, env.clock);
    DeviceChoice choice{d.index, d.serial, std::nullopt};
    // Set only when known, so that a device whose port could not be read is chosen by index and
    // serial number, without asking for an empty port.
    if (!d.port.empty()) choice.port = d.port;
    link.ChooseDevice(choice);
    // Not a recursion: with a single link argument, this is the device layer's function of the
    // same name.
    const auto result = RunSelfTest(link);
    // An empty result is treated as a failed open, with the cause taken from the link. A test that
    // ran and failed does have a result, and ends in kExitWriteFailed below.
    if (!result) {
        const int code = OpenFailureCode(link.LastOpenStatus());
        env.console.Error(TagOf(d), OpenFailureMessage(code));
        return code;
    }
    env.console.Event("selftest", TagOf(d), {{"result", result->title()}});
    env.console.Say(TagOf(d).Label() + ": " + result->title());
    return result->passed ? kExitSuccess : kExitWriteFailed;
}

int RunFlash(Environment& env, const FlashOptions& options) {
    std::optional<std::uint16_t> stored_checksum;
    const auto image = LoadImage(env.console, options.image, &stored_checksum);
    if (!image) return kExitImageInvalid;
    // The image's digest, computed once for the records and the live page.
    const records::ImageFacts facts = records::FactsOfImage(image->version, image->date, image->payload, stored_checksum);
    if (env.records != nullptr) env.records->image = facts;
    if (env.live != nullptr) env.live->ImageChosen(facts);
    env.console.Note(Fill(Tr("image: %1, version %2, payload %3 bytes"),
                          {image->source, DisplayText(image->version), std::to_string(image->payload.size())}));
    if (options.wait || options.loop) return WatchAndWrite(env, options, *image);

    const EnumerationResult listing = Enumerate(env, options.selection, options.all);
    if (listing.devices.empty()) return ReportNoDevice(env, listing);
    if (options.dry_run) return RunDryRuns(env, listing.devices, *image, options);
    ChangePasses passes(env.driver, env.clock, [&env](const std::string& line) { env.console.Log({}, line); });
    SessionRunner runner(env, passes, *image, SessionOptionsOf(options), false);
    for (const ListedDevice& d : listing.devices) runner.Start(d);
    runner.JoinAll();
    std::vector<int> codes;
    for (const EndedRun& ended : runner.TakeEnded(0)) codes.push_back(ended.code.value_or(kExitNotIdentified));
    return WorstOf(codes);
}

}  // namespace ff::cli

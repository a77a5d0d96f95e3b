#include "cli/commands.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "cli/passes.h"
#include "cli/translate.h"
#include "device/access.h"
#include "cli/records_command.h"
#include "cli/serve.h"
#include "records/attempt_log.h"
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

DeviceTag TagOf(const ListedDevice& device) { return {device.serial, device.port}; }

// One device's window, as the command-line program has it: lines and reports go to the console
// under the device's tag, and the worker's main-thread calls run at once, one at a time.
class ConsoleHost final : public SessionHost {
public:
    ConsoleHost(Console& console, DeviceTag tag, records::AttemptLog* log = nullptr, LiveView* live = nullptr)
        : console_(console), tag_(std::move(tag)), log_(log), live_(live) {}

    void AddLog(const std::string& line) override {
        if (line.empty()) return;
        console_.Log(tag_, line);
        Keep(line);
        if (live_ != nullptr) live_->LogLine(tag_, line);
    }
    void ReportError(const std::string& text) override {
        console_.Error(tag_, text);
        Keep("error: " + text);
    }
    void ReportMessage(const std::string& text, bool is_error) override {
        is_error ? console_.Error(tag_, text) : console_.Info(tag_, text);
        Keep(is_error ? "error: " + text : text);
        if (live_ != nullptr) live_->Reported(tag_, is_error);
    }

    void ShowDevice(const std::string&, const std::string&, const std::string&) override {}
    void SetWriteEnabled(bool) override {}
    void ClearMessageLine() override {}
    void ClickWrite() override {}

    void RunOnMainThread(const std::function<void()>& fn) override {
        std::lock_guard lock(mutex_);
        fn();
    }
    bool IsLogVisible() override { return true; }
    void AppendWorkerLine(const std::string& line) override {
        // The line per block ("(00123)   Часть 5 из 64") is indented under its sector's line.
        const bool block_line = line.find(")   ") != std::string::npos;
        block_line ? console_.Detail(tag_, line) : console_.Log(tag_, line);
        Keep(line);
        if (live_ != nullptr) live_->WorkerLine(tag_, line);
    }
    void SetProgress(int percent) override {
        console_.Progress(tag_, std::min(percent, 100));
        if (live_ != nullptr) live_->Progress(tag_, percent);
    }

private:
    void Keep(const std::string& line) {
        if (log_ != nullptr) log_->Add(line);
    }

    Console& console_;
    DeviceTag tag_;
    records::AttemptLog* log_;  // the lines of the attempt, for its record
    LiveView* live_;
    std::recursive_mutex mutex_;  // one main-thread call at a time, as on a real main thread
};

// The lines of a pass that belong to no device yet.
class PassLines final : public Reports {
public:
    explicit PassLines(Console& console) : console_(console) {}
    void AddLog(const std::string& line) override {
        if (!line.empty()) console_.Log({}, line);
    }
    void ReportError(const std::string& text) override { console_.Error({}, text); }
    void ReportMessage(const std::string& text, bool is_error) override {
        is_error ? console_.Error({}, text) : console_.Info({}, text);
    }

private:
    Console& console_;
};

DeviceFilter FilterOf(const DeviceSelection& selection) {
    return [selection](const ListedDevice& d) {
        return (!selection.serial || d.serial == *selection.serial) &&
               (!selection.port || d.port == *selection.port);
    };
}

EnumerationResult Enumerate(Environment& env, const DeviceSelection& selection, bool all) {
    PassLines lines(env.console);
    return EnumerateDevices(env.driver, env.clock, lines, kDescriptionPrefix, FilterOf(selection), all);
}

// No supported device to work on: says why and gives the matching exit code.
int ReportNoDevice(Environment& env, const EnumerationResult& listing) {
    if (env.clock.Cancelled()) return kExitInterrupted;
    if (listing.permission_denied) {
        env.console.Error({}, PermissionHint());
        return kExitPermission;
    }
    env.console.Error({}, kTextDeviceNotFound);
    return kExitNoDevice;
}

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
    return kTextNoSupportedDevice;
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
        console.Error({}, std::string(kTextInvalidImage) + ": " + image.source + ": " + verdict.reason);
        return std::nullopt;
    }
    if (stored_checksum != nullptr) *stored_checksum = verdict.checksum_stored;
    image.version = verdict.version;
    image.date = verdict.date;
    image.payload = std::move(verdict.payload);
    return image;
}

std::string Seconds(std::uint32_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
    return text;
}

// A device's outcome and the lines its session logged.
struct DeviceRun {
    SessionOutcome outcome;
    std::vector<std::string> log;
};

// The one result event and the one summary line of a device the program worked on, once its
// record is kept.
int ReportOutcome(Environment& env, const DeviceRun& run, const ImageToWrite& image) {
    const SessionOutcome& o = run.outcome;
    int code = ExitCodeOf(o);
    const DeviceTag tag = TagOf(o.device.listed);
    std::optional<std::string> record_id;
    if (env.records != nullptr && env.records->recorder) {
        record_id = RecordAttempt(env.console, *env.records, tag, o, run.log);
        if (!record_id) code = std::max(code, static_cast<int>(kExitRecordFailed));
    }
    json fields = {{"stage", StageName(o.stage)},
                   {"result", ResultName(o.result)},
                   {"message", o.message},
                   {"last_status", o.last_status},
                   {"firmware_before", DisplayText(o.device.device_version)},
                   {"loader_version", DisplayText(o.device.loader_version)},
                   {"image_version", DisplayText(image.version)},
                   {"protected_sectors", o.protected_sectors},
                   {"duration_s", o.duration_ms / 1000.0},
                   {"confirmation", ConfirmationName(o.confirmation)},
                   {"exit_code", code}};
    if (record_id) fields["record_id"] = *record_id;
    if (o.confirmation != Confirmation::NotAsked && o.confirmation != Confirmation::NotSeen) {
        fields["firmware_after"] = DisplayText(o.firmware_after);
    }
    env.console.Event("result", tag, fields);
    if (env.live != nullptr) env.live->Finished(tag, o);
    std::string summary = Fill(Tr("summary: serial %1, port %2, firmware before %3, image %4, %5, %6: %7"),
                               {tag.serial.empty() ? "?" : tag.serial, tag.port.empty() ? "?" : tag.port,
                                DisplayText(o.device.device_version), DisplayText(image.version),
                                Seconds(o.duration_ms), StageName(o.stage), ResultName(o.result)});
    if (o.confirmation != Confirmation::NotAsked) {
        summary += Fill(Tr(" (confirmation: %1)"), {ConfirmationName(o.confirmation)});
    }
    env.console.Summary(summary + ", " + o.message, code == kExitSuccess);
    return code;
}

// Runs the sessions of several devices at once, each on its own thread with its own link.
std::vector<DeviceRun> RunSessions(Environment& env, PassSource& passes, const std::vector<ListedDevice>& devices,
                                   const ImageToWrite& image, const SessionOptions& options) {
    std::vector<DeviceRun> outcomes(devices.size());
    auto run = [&](std::size_t i) {
        records::AttemptLog attempt_log;
        ConsoleHost host(env.console, TagOf(devices[i]), &attempt_log, env.live);
        SilentTones tones(env.clock);
        if (env.live != nullptr) env.live->DeviceStarted(TagOf(devices[i]));
        env.console.Event("device", TagOf(devices[i]),
                          {{"index", devices[i].index}, {"description", devices[i].description}});
        outcomes[i].outcome =
            RunDeviceSession(env.driver, env.clock, tones, host, passes, devices[i], image, options);
        outcomes[i].log = attempt_log.Lines();
    };
    if (devices.size() == 1) {
        run(0);
        return outcomes;
    }
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < devices.size(); ++i) threads.emplace_back(run, i);
    for (auto& t : threads) t.join();
    return outcomes;
}

int WorstOf(const std::vector<int>& codes) {
    int worst = kExitSuccess;
    for (int c : codes) worst = std::max(worst, c);
    return worst;
}

SessionOptions SessionOptionsOf(const FlashOptions& options) {
    SessionOptions s;
    s.dont_check_version = options.dont_check_version;
    s.confirm = options.confirm;
    s.confirm_timeout_ms = options.confirm_timeout_s * 1000;
    return s;
}

// --wait and --loop: writes each supported device as it is plugged in. A device is known by
// where it is plugged and by its serial number; once its session has ended it is left alone
// until it has been unplugged.
class DeviceWatch {
public:
    DeviceWatch(Environment& env, const FlashOptions& options, const ImageToWrite& image)
        : env_(env), options_(options), image_(image), passes_(env.driver, env.clock, env.console) {}

    int Run() {
        env_.console.Note(options_.loop ? Tr("waiting for devices (Ctrl+C ends)")
                                       : Tr("waiting for a device (Ctrl+C ends)"));
        const std::uint32_t start = env_.clock.TickMs();
        std::uint64_t seen = passes_.LatestPass();
        bool first_pass = true;
        while (!StopWaiting()) {
            if (!first_pass && !passes_.WaitForPass(seen, 100)) {
                if (options_.wait_timeout_s &&
                    env_.clock.TickMs() - start >= *options_.wait_timeout_s * 1000u && codes_.empty()) {
                    env_.console.Error({}, kTextDeviceNotFound);
                    return kExitNoDevice;
                }
                continue;
            }
            first_pass = false;
            const std::vector<ListedDevice> targets = NewDevices();
            if (targets.empty()) continue;
            if (options_.all) {
                Write(targets);
            } else {
                // One after another; --wait alone takes the first.
                for (const ListedDevice& d : targets) {
                    if (StopWaiting() || (!options_.loop && !codes_.empty())) break;
                    Write({d});
                }
            }
            if (!options_.loop) return WorstOf(codes_);
            if (env_.clock.Cancelled()) break;
            env_.console.Note(Tr("waiting for the next device (Ctrl+C ends)"));
        }
        if (codes_.empty()) return kExitInterrupted;
        return WorstOf(codes_);
    }

private:
    struct Known {
        bool may_restart = false;                 // written, and no confirmation saw it back
        std::optional<std::uint32_t> missed_since;  // tick of the first pass that missed it
    };

    void Write(const std::vector<ListedDevice>& devices) {
        for (const DeviceRun& run : RunSessions(env_, passes_, devices, image_, SessionOptionsOf(options_))) {
            known_[KeyOf(run.outcome.device.listed)] = {WroteWithoutConfirmation(run.outcome), std::nullopt};
            codes_.push_back(ReportOutcome(env_, run, image_));
        }
    }

    static std::string KeyOf(const ListedDevice& d) { return d.port + '\n' + d.serial; }
    static bool WroteWithoutConfirmation(const SessionOutcome& o) {
        return o.stage == SessionStage::Write &&
               (o.result == SessionResult::Written || o.result == SessionResult::Failed);
    }
    bool StopWaiting() const { return env_.interrupted || env_.clock.Cancelled(); }

    // The devices of this pass that have no session behind them yet.
    std::vector<ListedDevice> NewDevices() {
        const EnumerationResult listing = Enumerate(env_, options_.selection, true);
        std::set<std::string> present;
        for (const ListedDevice& d : listing.devices) present.insert(KeyOf(d));
        if (env_.live != nullptr) {
            std::set<std::string> ports;
            for (const ListedDevice& d : listing.devices) ports.insert(d.port.empty() ? d.serial : d.port);
            env_.live->PortsPresent(ports);
        }
        const std::uint32_t now = env_.clock.TickMs();
        for (auto it = known_.begin(); it != known_.end();) {
            Known& k = it->second;
            if (present.contains(it->first)) {
                // Back: a restart after its write when it came back within the grace time.
                if (k.missed_since && now - *k.missed_since >= options_.replug_grace_ms) {
                    it = known_.erase(it);
                    continue;
                }
                k.missed_since.reset();
            } else if (!k.may_restart) {
                it = known_.erase(it);  // unplugged: whatever comes to this port next is new
                continue;
            } else if (!k.missed_since) {
                k.missed_since = now;
            }
            ++it;
        }
        std::vector<ListedDevice> targets;
        for (const ListedDevice& d : listing.devices) {
            if (!known_.contains(KeyOf(d))) targets.push_back(d);
        }
        return targets;
    }

    Environment& env_;
    const FlashOptions& options_;
    const ImageToWrite& image_;
    ChangeWatch passes_;
    std::map<std::string, Known> known_;
    std::vector<int> codes_;
};

}  // namespace

int ExitCodeOf(const SessionOutcome& o) {
    switch (o.result) {
        case SessionResult::Confirmed: return kExitSuccess;
        case SessionResult::Written:
            return o.confirmation == Confirmation::NotSeen ? kExitNotConfirmed : kExitSuccess;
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
        ListedDevice d{i, {}, {}, {}};
        const DriverStatus described = env.driver.Description(i, d.description);
        env.driver.SerialNumber(i, d.serial);
        env.driver.PortPath(i, d.port);
        const bool supported = described == DriverStatus::Ok && d.description == kDescriptionPrefix;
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
    ConsoleHost host(env.console, tag);
    UsbLink link(env.driver, env.clock);
    const FoundDevice found = IdentifyListed(link, env.clock, host, target);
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
                   {"firmware_version", DisplayText(found.device_version)},
                   {"loader_version", DisplayText(found.loader_version)},
                   {"part_id", part_id},
                   {"sector_map", geometry.name},
                   {"first_sector", geometry.first_sector},
                   {"last_sector", geometry.last_sector}});
    env.console.Say(Fill(Tr("firmware:        %1"), {DisplayText(found.device_version)}));
    env.console.Say(Fill(Tr("loader:          %1"), {DisplayText(found.loader_version)}));
    env.console.Say(Fill(Tr("part id:         %1"), {part_id}));
    env.console.Say(Fill(Tr("sector map:      %1, writable sectors %2 to %3"),
                         {geometry.name, std::to_string(geometry.first_sector), std::to_string(geometry.last_sector)}));
    const auto image = LoadImage(env.console, image_path);
    int code = kExitSuccess;
    if (!image) {
        code = kExitImageInvalid;
    } else {
        const FlashCommandSet set = SelectFlashCommandSet(found.loader_version, image->version.Type);
        const auto refusal = CheckImageForDevice(found, image->version, image->payload.size(), false);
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
    if (!d.port.empty()) choice.port = d.port;
    link.ChooseDevice(choice);
    const auto result = RunSelfTest(link);
    if (!result) {
        const int code = OpenFailureCode(link.LastOpenStatus());
        env.console.Error(TagOf(d), OpenFailureMessage(code));
        return code;
    }
    env.console.Event("selftest", TagOf(d), {{"result", *result}});
    env.console.Say(TagOf(d).Label() + ": " + *result);
    return *result == "OK" ? kExitSuccess : kExitWriteFailed;
}

int RunFlash(Environment& env, const FlashOptions& options) {
    std::optional<std::uint16_t> stored_checksum;
    const auto image = LoadImage(env.console, options.image, &stored_checksum);
    if (!image) return kExitImageInvalid;
    if (env.records != nullptr) {
        env.records->image = records::FactsOfImage(image->version, image->date, image->payload, stored_checksum);
    }
    if (env.live != nullptr) env.live->ImageChosen(*image);
    env.console.Note(Fill(Tr("image: %1, version %2, payload %3 bytes"),
                          {image->source, DisplayText(image->version), std::to_string(image->payload.size())}));
    if (options.wait || options.loop) return DeviceWatch(env, options, *image).Run();

    const EnumerationResult listing = Enumerate(env, options.selection, options.all);
    if (listing.devices.empty()) return ReportNoDevice(env, listing);
    ChangeWatch passes(env.driver, env.clock, env.console);
    std::vector<int> codes;
    for (const DeviceRun& run : RunSessions(env, passes, listing.devices, *image, SessionOptionsOf(options))) {
        codes.push_back(ReportOutcome(env, run, *image));
    }
    return WorstOf(codes);
}

}  // namespace ff::cli

#include "cli/commands.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "device/discovery.h"
#include "device/self_test.h"
#include "flash/write_firmware.h"
#include "image/builtin_image.h"
#include "image/compatibility.h"
#include "image/firmware_image.h"
#include "sim/sim_bus.h"

namespace ff::cli {
namespace {

using nlohmann::json;

constexpr const char* kPermissionHint =
    "permission denied: install the udev rule (packaging/70-flashfeeder-ftdi.rules) into "
    "/etc/udev/rules.d, then unplug and plug the device again";

// One device's window, as the command-line program has it: reports and log lines go to the
// console under the device's serial number; the worker's main-thread calls run at once, one at
// a time.
class DeviceSession final : public Reports, public DeviceView, public WriteHost {
public:
    DeviceSession(Console& console, std::string serial) : console_(console), serial_(std::move(serial)) {}

    void AddLog(const std::string& line) override {
        if (!line.empty()) console_.Log(serial_, line);
    }
    void ReportError(const std::string& text) override { console_.Error(serial_, text); }
    void ReportMessage(const std::string& text, bool is_error) override {
        is_error ? console_.Error(serial_, text) : console_.Info(serial_, text);
    }

    void ShowDevice(const std::string&, const std::string&, const std::string&) override {}
    void SetWriteEnabled(bool enabled) override { write_enabled = enabled; }
    void ClearMessageLine() override {}
    void ClickWrite() override {}

    void RunOnMainThread(const std::function<void()>& fn) override {
        std::lock_guard lock(mutex_);
        fn();
    }
    bool IsLogVisible() override { return true; }
    void AppendWorkerLine(const std::string& line) override { console_.Log(serial_, line); }
    void SetProgress(int percent) override { console_.Progress(serial_, std::min(percent, 100)); }

    void set_serial(std::string serial) { serial_ = std::move(serial); }
    const std::string& serial() const { return serial_; }
    bool write_enabled = false;

private:
    Console& console_;
    std::string serial_;
    std::recursive_mutex mutex_;  // one main-thread call at a time, as on a real main thread
};

struct Listed {
    std::uint32_t index = 0;
    std::string description;
    std::string serial;
    DriverStatus description_status = DriverStatus::Ok;
    DriverStatus open_status = DriverStatus::Ok;
    bool supported = false;
};

std::vector<Listed> ListDevices(Driver& driver, bool probe_open, DriverStatus& count_status) {
    std::vector<Listed> devices;
    std::uint32_t count = 0;
    count_status = driver.CountDevices(count);
    if (count_status != DriverStatus::Ok) return devices;
    for (std::uint32_t i = 0; i < count; ++i) {
        Listed d;
        d.index = i;
        d.description_status = driver.Description(i, d.description);
        driver.SerialNumber(i, d.serial);
        d.supported = d.description_status == DriverStatus::Ok && d.description == kDescriptionPrefix;
        if (probe_open) {
            DriverHandle handle = kNoHandle;
            d.open_status = driver.OpenByIndex(i, handle);
            if (d.open_status == DriverStatus::Ok) driver.Close(handle);
        }
        devices.push_back(std::move(d));
    }
    return devices;
}

// No supported device to work on: says why, with the udev hint when a device could not be read
// for lack of permission, and gives the matching exit code.
int ReportNoTarget(Console& console, const std::vector<Listed>& devices) {
    const bool denied = std::any_of(devices.begin(), devices.end(), [](const Listed& d) {
        return d.description_status == DriverStatus::PermissionDenied;
    });
    console.Error("", denied ? kPermissionHint : "Устройство не найдено");
    return denied ? kExitPermission : kExitNoDevice;
}

struct LoadedImage {
    ImageVerdict verdict;
    std::string source;
};

std::optional<LoadedImage> LoadImage(Console& console, const std::optional<std::filesystem::path>& path) {
    LoadedImage image;
    if (path) {
        image.source = path->string();
        image.verdict = ReadImageFile(*path);
    } else {
        image.source = "built-in image";
        image.verdict = ValidateImage(BuiltinImage());
    }
    if (!image.verdict.accepted()) {
        console.Error("", "Не корректный файл прошивки: " + image.source + ": " + image.verdict.reason);
        return std::nullopt;
    }
    return image;
}


// Checks, opens and writes one identified device; reports the result and a summary.
int WriteIdentified(Environment& env, UsbLink& link, DeviceSession& session,
                    const FoundDevice& found, const LoadedImage& image, bool dont_check_version) {
    const auto start = std::chrono::steady_clock::now();
    const ImageVerdict& v = image.verdict;
    auto summary = [&](const std::string& outcome, int code) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        env.console.Event("result", session.serial(),
                          {{"firmware_before", DisplayText(found.device_version)},
                           {"image_version", DisplayText(v.version)},
                           {"duration_s", seconds},
                           {"outcome", outcome},
                           {"exit_code", code}});
        char duration[32];
        std::snprintf(duration, sizeof duration, "%.1f s", seconds);
        env.console.Say("summary: serial " + session.serial() + ", firmware before " +
                        DisplayText(found.device_version) + ", image " + DisplayText(v.version) + ", " +
                        duration + ", " + outcome);
        return code;
    };

    if (const auto refusal = CheckCompatibility(found.device_version, found.loader_version, v.version,
                                                dont_check_version)) {
        session.ReportError(*refusal);
        return summary(*refusal, kExitImageRefused);
    }
    if (!link.OpenDevice()) {
        const bool denied = link.LastOpenStatus() == DriverStatus::PermissionDenied;
        session.ReportError("Не найдено поддерживаемых устройств");
        if (denied) env.console.Error(session.serial(), kPermissionHint);
        return summary("Не найдено поддерживаемых устройств", denied ? kExitPermission : kExitNoDevice);
    }

    SilentTones tones(env.clock);
    std::atomic<bool> done{false};
    WriteResultReport result;
    {
        TWriteFirmware job(link, session, env.clock, tones);
        job.SetJob(v.payload, found.loader_version, v.version.Type);
        job.Start([&] {
            result = DescribeWriteResult(job.Succeeded, job.LastStatus);
            session.ReportMessage(result.text, result.is_error);
            link.CloseDevice();
            done = true;
        });
        bool stopped = false;
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (env.abort_writes && !stopped) {
                // Closing the device ends the job at its next exchange.
                stopped = true;
                env.console.Error(session.serial(), "write stopped by the user; the device may hold a partial image");
                link.CloseDevice();
            }
        }
    }
    return summary(result.text, result.is_error ? kExitWriteFailed : kExitSuccess);
}

// Identifies the device at `index` and writes it, on the calling thread, with its own link.
int IdentifyAndWrite(Environment& env, const Listed& device, const LoadedImage& image,
                     bool dont_check_version) {
    UsbLink link(env.driver, env.clock);
    DeviceSession session(env.console, device.serial);
    Discovery discovery(link, env.clock, session, session);
    env.console.Event("device", device.serial, {{"index", device.index}, {"description", device.description}});
    discovery.IdentifyDevice(device.index, device.serial);
    if (!session.write_enabled) {
        session.ReportError("device " + device.serial + " cannot be written: no firmware version or serial number read");
        return kExitNoDevice;
    }
    return WriteIdentified(env, link, session, discovery.found(), image, dont_check_version);
}

int WorstOf(const std::vector<int>& codes) {
    int worst = kExitSuccess;
    for (int c : codes) worst = std::max(worst, c);
    return worst;
}

// Writes several devices at once, each on its own thread with its own link and worker.
int WriteConcurrently(Environment& env, const std::vector<Listed>& devices, const LoadedImage& image,
                      bool dont_check_version) {
    std::vector<int> codes(devices.size(), kExitSuccess);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        threads.emplace_back([&, i] { codes[i] = IdentifyAndWrite(env, devices[i], image, dont_check_version); });
    }
    for (auto& t : threads) t.join();
    return WorstOf(codes);
}

// Device-change notifications, from the simulated bus or from udev, gathered into passes: a
// pass is due 500 ms after the last notification of a burst.
class ChangeWaiter {
public:
    explicit ChangeWaiter(Environment& env) : env_(env) {
        auto notify = [this] {
            {
                std::lock_guard lock(mutex_);
                scheduler_.Arm(env_.clock.TickMs());
            }
            cv_.notify_all();
        };
        if (const auto error = env.driver.SetDeviceChangeListener(notify)) {
            polling_ = true;
            env.console.Say("note: " + *error + "; looking for devices once a second instead");
        }
    }
    ~ChangeWaiter() { env_.driver.SetDeviceChangeListener(nullptr); }

    // Blocks until a pass is due; false when interrupted.
    bool WaitForPass() {
        std::unique_lock lock(mutex_);
        while (!env_.interrupted) {
            const std::uint32_t now = env_.clock.TickMs();
            if (scheduler_.TakeDue(now)) return true;
            if (polling_ && !scheduler_.armed()) scheduler_.Arm(now + 500);
            // Wake at the due time, or now and then to notice an interrupt.
            const std::uint32_t wait = scheduler_.armed() ? std::min<std::uint32_t>(scheduler_.Remaining(now), 250) : 250;
            cv_.wait_for(lock, std::chrono::milliseconds(std::max<std::uint32_t>(wait, 1)));
        }
        return false;
    }

private:
    Environment& env_;
    std::mutex mutex_;  // guards scheduler_
    std::condition_variable cv_;
    PassScheduler scheduler_;
    bool polling_ = false;  // no notifications: a pass once a second
};

// --wait / --loop: writes each supported device once as it is plugged in.
int WaitAndWrite(Environment& env, const FlashOptions& options, const LoadedImage& image) {
    ChangeWaiter waiter(env);
    // Serial numbers written, with the tick at which each was first missed since.
    std::map<std::string, std::optional<std::uint32_t>> written;
    std::vector<int> codes;
    bool first_pass = true;
    env.console.Say(options.loop ? "waiting for devices (Ctrl+C ends)" : "waiting for a device (Ctrl+C ends)");
    while (first_pass || waiter.WaitForPass()) {
        first_pass = false;
        DriverStatus count_status;
        const auto devices = ListDevices(env.driver, false, count_status);
        std::set<std::string> present;
        for (const Listed& d : devices) present.insert(d.serial);
        const std::uint32_t now = env.clock.TickMs();
        for (auto it = written.begin(); it != written.end();) {
            auto& missed_since = it->second;
            if (!present.contains(it->first)) {
                if (!missed_since) missed_since = now;
            } else if (missed_since && now - *missed_since >= options.replug_grace_ms) {
                it = written.erase(it);  // unplugged and plugged again: a new device
                continue;
            } else {
                missed_since.reset();  // back after a restart
            }
            ++it;
        }

        std::vector<Listed> targets;
        for (const Listed& d : devices) {
            if (!d.supported || written.contains(d.serial)) continue;
            if (options.serial && d.serial != *options.serial) continue;
            targets.push_back(d);
            if (!options.all) break;
        }
        if (targets.empty()) continue;
        for (const Listed& d : targets) written[d.serial] = std::nullopt;
        const int code = WriteConcurrently(env, targets, image, options.dont_check_version);
        codes.push_back(code);
        if (!options.loop) return code;
        if (env.abort_writes) break;
        env.console.Say("waiting for the next device (Ctrl+C ends)");
    }
    if (codes.empty()) return kExitNoDevice;
    return WorstOf(codes);
}

}  // namespace

int RunList(Environment& env) {
    DriverStatus count_status;
    const auto devices = ListDevices(env.driver, true, count_status);
    if (count_status != DriverStatus::Ok) {
        env.console.Error("", std::string("cannot list devices: ") + StatusText(count_status));
        return kExitNoDevice;
    }
    bool any_supported = false;
    for (const Listed& d : devices) {
        any_supported |= d.supported;
        const bool denied = d.open_status == DriverStatus::PermissionDenied ||
                            d.description_status == DriverStatus::PermissionDenied;
        env.console.Event("device", d.serial,
                          {{"index", d.index},
                           {"description", d.description_status == DriverStatus::Ok ? json(d.description) : json(nullptr)},
                           {"supported", d.supported},
                           {"can_open", d.open_status == DriverStatus::Ok},
                           {"open_status", StatusText(d.open_status)}});
        env.console.Say(std::to_string(d.index) + "  " +
                        (d.description_status == DriverStatus::Ok ? d.description : "(" + std::string(StatusText(d.description_status)) + ")") +
                        "  serial " + (d.serial.empty() ? "?" : d.serial) + "  " +
                        (d.supported ? "supported" : "not supported") + "  " +
                        (d.open_status == DriverStatus::Ok ? "can be opened" : std::string("cannot be opened: ") + StatusText(d.open_status)));
        if (denied) env.console.Say("   hint: " + std::string(kPermissionHint));
    }
    if (devices.empty()) env.console.Say("no FTDI devices attached");
    return any_supported ? kExitSuccess : kExitNoDevice;
}

int RunInfo(Environment& env, const std::optional<std::string>& serial,
            const std::optional<std::filesystem::path>& image_path) {
    DriverStatus count_status;
    const auto devices = ListDevices(env.driver, false, count_status);
    const Listed* target = nullptr;
    for (const Listed& d : devices) {
        if (d.supported && (!serial || d.serial == *serial)) {
            target = &d;
            break;
        }
    }
    if (target == nullptr) return ReportNoTarget(env.console, devices);
    UsbLink link(env.driver, env.clock);
    DeviceSession session(env.console, target->serial);
    Discovery discovery(link, env.clock, session, session);
    discovery.IdentifyDevice(target->index, target->serial);
    const FoundDevice& found = discovery.found();
    if (found.device_version.Number == 0 && found.loader_version.Number == 0) {
        if (link.LastOpenStatus() == DriverStatus::PermissionDenied) {
            env.console.Error(target->serial, kPermissionHint);
            return kExitPermission;
        }
    }
    const JobGeometry geometry = SelectSectorMap(found.loader_version);
    const auto image = LoadImage(env.console, image_path);
    char part_id[16];
    std::snprintf(part_id, sizeof part_id, "0x%08X", found.loader_version.PartId);
    json fields = {{"firmware_version", DisplayText(found.device_version)},
                   {"loader_version", DisplayText(found.loader_version)},
                   {"part_id", part_id},
                   {"sector_map", geometry.name},
                   {"first_sector", geometry.first_sector},
                   {"last_sector", geometry.last_sector}};
    env.console.Say("serial:          " + target->serial);
    env.console.Say("firmware:        " + DisplayText(found.device_version));
    env.console.Say("loader:          " + DisplayText(found.loader_version));
    env.console.Say(std::string("part id:         ") + part_id);
    env.console.Say("sector map:      " + std::string(geometry.name) + ", writable sectors " +
                    std::to_string(geometry.first_sector) + " to " + std::to_string(geometry.last_sector));
    int code = kExitSuccess;
    if (!image) {
        code = kExitImageInvalid;
    } else {
        const ImageVerdict& v = image->verdict;
        const FlashCommandSet set = SelectFlashCommandSet(found.loader_version, v.version.Type);
        const auto refusal = CheckCompatibility(found.device_version, found.loader_version, v.version, false);
        fields["command_set"] = std::string(1, set.name);
        fields["image"] = image->source;
        fields["image_version"] = DisplayText(v.version);
        fields["compatible"] = !refusal.has_value();
        fields["refusal"] = refusal ? json(*refusal) : json(nullptr);
        env.console.Say(std::string("command set:     ") + set.name);
        env.console.Say("image:           " + image->source + ", " + DisplayText(v.version));
        env.console.Say("compatible:      " + (refusal ? "no: " + *refusal : std::string("yes")));
        if (refusal) code = kExitImageRefused;
    }
    env.console.Event("info", target->serial, fields);
    return code;
}

int RunSelfTest(Environment& env, const std::optional<std::string>& serial) {
    DriverStatus count_status;
    const auto devices = ListDevices(env.driver, false, count_status);
    for (const Listed& d : devices) {
        if (!d.supported || (serial && d.serial != *serial)) continue;
        UsbLink link(env.driver, env.clock);
        link.ChooseDevice({d.index, d.serial});
        const auto result = RunSelfTest(link);
        if (!result) {
            const bool denied = link.LastOpenStatus() == DriverStatus::PermissionDenied;
            env.console.Error(d.serial, denied ? kPermissionHint : "Не найдено поддерживаемых устройств");
            return denied ? kExitPermission : kExitNoDevice;
        }
        env.console.Event("selftest", d.serial, {{"result", *result}});
        env.console.Say(d.serial + ": " + *result);
        return *result == "OK" ? kExitSuccess : kExitWriteFailed;
    }
    env.console.Error("", "Устройство не найдено");
    return kExitNoDevice;
}

int RunFlash(Environment& env, const FlashOptions& options) {
    const auto image = LoadImage(env.console, options.image);
    if (!image) return kExitImageInvalid;
    env.console.Say("image: " + image->source + ", version " + DisplayText(image->verdict.version) +
                    ", payload " + std::to_string(image->verdict.payload.size()) + " bytes");
    if (options.wait || options.loop) return WaitAndWrite(env, options, *image);

    DriverStatus count_status;
    const auto devices = ListDevices(env.driver, false, count_status);
    std::vector<Listed> targets;
    for (const Listed& d : devices) {
        if (d.supported && (!options.serial || d.serial == *options.serial)) targets.push_back(d);
    }
    if (targets.empty()) return ReportNoTarget(env.console, devices);
    if (!options.all) targets.resize(1);
    return WriteConcurrently(env, targets, *image, options.dont_check_version);
}

}  // namespace ff::cli

#include "device/session.h"

#include "device/access.h"
#include "device/texts.h"
#include "flash/sector_maps.h"
#include "image/compatibility.h"
#include "link/frames.h"

namespace ff {
namespace {

// How long a session's main thread sleeps between looks at a running job.
constexpr std::uint32_t kWriteWatchMs = 20;

std::string OpenFailureText(DriverStatus status) {
    switch (status) {
        case DriverStatus::PermissionDenied: return PermissionHintLine();
        case DriverStatus::DeviceBusy: return "Прибор занят другой программой";
        default: return kTextNoSupportedDevice;
    }
}

std::string IdentificationFailureText(const FoundDevice& found) {
    switch (found.identification) {
        case Identification::OpenFailed: return OpenFailureText(found.open_status);
        case Identification::NoAnswer: return "Прибор не отвечает.";
        case Identification::LoaderStarted: return kTextReplugDevice;
        case Identification::LoaderStartError: return "Ошибка запуска загрузчика";
        case Identification::UnknownAnswer: return "Неизвестный ответ прибора";
        case Identification::Cancelled: return "Прервано";
        case Identification::Answered: break;
    }
    return found.serial_number == 0 ? "Серийный номер не прочитан" : "Версия прошивки не прочитана";
}

bool SameVersion(const TFirmwareVersion& a, const TFirmwareVersion& b) {
    return a.Type == b.Type && a.Number == b.Number && a.Suffix == b.Suffix;
}

}  // namespace

const char* StageName(SessionStage stage) {
    switch (stage) {
        case SessionStage::Open: return "open";
        case SessionStage::Identify: return "identify";
        case SessionStage::Check: return "check";
        case SessionStage::Write: return "write";
        case SessionStage::Confirm: return "confirm";
    }
    return "?";
}

const char* ResultName(SessionResult result) {
    switch (result) {
        case SessionResult::Confirmed: return "confirmed";
        case SessionResult::Written: return "written";
        case SessionResult::Mismatch: return "mismatch";
        case SessionResult::Failed: return "failed";
        case SessionResult::Refused: return "refused";
        case SessionResult::Stopped: return "stopped";
    }
    return "?";
}

const char* ConfirmationName(Confirmation confirmation) {
    switch (confirmation) {
        case Confirmation::NotAsked: return "not asked";
        case Confirmation::Confirmed: return "confirmed";
        case Confirmation::Mismatch: return "mismatch";
        case Confirmation::NotSeen: return "not seen";
    }
    return "?";
}

std::optional<std::string> CheckImageForDevice(const FoundDevice& device,
                                               const TFirmwareVersion& image_version,
                                               std::size_t payload_size, bool dont_check_version) {
    if (auto refusal = CheckCompatibility(device.device_version, device.loader_version, image_version,
                                          dont_check_version)) {
        return refusal;
    }
    if (payload_size > SelectSectorMap(device.loader_version).Capacity()) return kTextImageTooLarge;
    return std::nullopt;
}

Confirmation ConfirmWrite(Driver& driver, Clock& clock, Reports& reports, PassSource& passes,
                          const ListedDevice& written, const TFirmwareVersion& expected,
                          const std::string& description_prefix, std::uint32_t timeout_ms,
                          TFirmwareVersion& found_version) {
    const std::uint32_t start = clock.TickMs();
    // A device that restarts is seen to go and come back; where no notifications arrive, a pass
    // that still finds it before it went proves nothing.
    bool seen_absent = passes.Notified();
    bool mismatch_seen = false;
    std::uint64_t seen = passes.LatestPass();
    const DeviceFilter same_device = [&](const ListedDevice& d) {
        return d.serial == written.serial && d.port == written.port;
    };
    while (!clock.Cancelled()) {
        const std::uint32_t elapsed = clock.TickMs() - start;
        if (elapsed >= timeout_ms) break;
        if (!passes.WaitForPass(seen, std::min<std::uint32_t>(timeout_ms - elapsed, 250))) continue;
        const EnumerationResult listed =
            EnumerateDevices(driver, clock, reports, description_prefix, same_device, false);
        if (listed.devices.empty()) {
            seen_absent = true;
            continue;
        }
        UsbLink link(driver, clock);
        const FoundDevice back = IdentifyListed(link, clock, reports, listed.devices.front());
        if (back.identification == Identification::OpenFailed) continue;
        found_version = back.device_version;
        if (SameVersion(back.device_version, expected)) return Confirmation::Confirmed;
        mismatch_seen = true;
        // The device may not have restarted yet; only a device that went away and came back
        // with another version is a mismatch for certain.
        if (seen_absent) return Confirmation::Mismatch;
    }
    return mismatch_seen ? Confirmation::Mismatch : Confirmation::NotSeen;
}

SessionOutcome RunDeviceSession(Driver& driver, Clock& clock, Tones& tones, SessionHost& host,
                                PassSource& passes, const ListedDevice& device,
                                const ImageToWrite& image, const SessionOptions& options) {
    const std::uint32_t start = clock.TickMs();
    SessionOutcome outcome;
    outcome.last_status = stOk;
    auto finish = [&](SessionStage stage, SessionResult result, std::string message) {
        outcome.stage = stage;
        outcome.result = clock.Cancelled() && result == SessionResult::Failed ? SessionResult::Stopped : result;
        outcome.message = std::move(message);
        outcome.duration_ms = clock.TickMs() - start;
        return outcome;
    };

    UsbLink link(driver, clock);
    Discovery discovery(link, clock, host, host);
    discovery.description_prefix = options.description_prefix;
    outcome.device = IdentifyListed(link, clock, host, device);
    const FoundDevice& found = outcome.device;
    if (found.identification == Identification::OpenFailed) {
        return finish(SessionStage::Open, SessionResult::Failed, OpenFailureText(found.open_status));
    }
    if (!found.Writable()) {
        return finish(SessionStage::Identify, SessionResult::Failed, IdentificationFailureText(found));
    }

    if (const auto refusal = CheckImageForDevice(found, image.version, image.payload.size(),
                                                 options.dont_check_version)) {
        host.ReportError(*refusal);
        return finish(SessionStage::Check, SessionResult::Refused, *refusal);
    }

    if (!link.OpenDevice()) {
        outcome.device.open_status = link.LastOpenStatus();
        const std::string text = OpenFailureText(link.LastOpenStatus());
        host.ReportError(text);
        return finish(SessionStage::Open, SessionResult::Failed, text);
    }

    WriteSession write(link, host, clock, tones);
    WriteResult result;
    write.Start(image.payload, found.loader_version, image.version.Type,
                [&](const WriteResult& r) { result = r; });
    discovery.stop_write = [&] {
        if (TWriteFirmware* job = write.job()) job->RequestStop();
    };
    std::uint64_t seen = passes.LatestPass();
    while (write.Running()) {
        // A cancel makes every exchange fail; closing the device as well ends a job that waits.
        if (clock.Cancelled()) write.Stop();
        // The presence test of the passes that plugs and unplugs bring about.
        if (passes.WaitForPass(seen, kWriteWatchMs) && link.IsOpen()) discovery.FindDevice();
    }
    write.Wait();
    link.CloseDevice();
    const bool cut_short = clock.Cancelled() && !result.succeeded;
    if (cut_short) host.AddLog("Запись прервана: прибор может содержать неполную прошивку.");
    outcome.last_status = result.last_status;
    outcome.protected_sectors = result.protected_sectors;
    const WriteResultReport report = DescribeWriteResult(result.succeeded, result.last_status);
    host.ReportMessage(report.text, report.is_error);
    if (!result.succeeded) {
        return finish(SessionStage::Write, cut_short ? SessionResult::Stopped : SessionResult::Failed,
                      report.text);
    }
    if (!options.confirm) return finish(SessionStage::Write, SessionResult::Written, report.text);

    outcome.confirmation =
        ConfirmWrite(driver, clock, host, passes, found.listed, image.version,
                     options.description_prefix, options.confirm_timeout_ms, outcome.firmware_after);
    switch (outcome.confirmation) {
        case Confirmation::Confirmed:
            return finish(SessionStage::Confirm, SessionResult::Confirmed, report.text);
        case Confirmation::Mismatch:
            return finish(SessionStage::Confirm, SessionResult::Mismatch,
                          "Прибор работает с версией " + DisplayText(outcome.firmware_after) +
                              " вместо " + DisplayText(image.version));
        default:
            break;
    }
    return finish(SessionStage::Confirm, clock.Cancelled() ? SessionResult::Stopped : SessionResult::Written,
                  report.text);
}

}  // namespace ff

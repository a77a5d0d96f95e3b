#include "device/write_flow.h"

#include "link/text_catalog.h"

#include "device/access.h"
#include "device/texts.h"
#include "flash/sector_maps.h"
#include "flash/write_firmware.h"
#include "image/compatibility.h"

namespace ff {

std::optional<ImageRefusal> JudgeImageForDevice(const FoundDevice& device, const TFirmwareVersion& image_version,
                                                std::size_t payload_size, const CompatibilityOptions& options) {
    if (auto refusal = CheckCompatibility(device.device_version, device.loader_version, image_version, options)) {
        // The rules in the order CheckCompatibility applies them.
        const bool generation = !options.dont_check_version &&
                                !CheckGeneration(device.device_version, device.loader_version, image_version);
        return ImageRefusal{generation ? Cause::ImageGeneration : Cause::ImageType, std::move(*refusal)};
    }
    if (payload_size > SelectSectorMap(device.loader_version).Capacity()) {
        return ImageRefusal{Cause::ImageTooLarge, Translate(kTextImageTooLarge)};
    }
    return std::nullopt;
}

std::optional<std::string> CheckImageForDevice(const FoundDevice& device,
                                               const TFirmwareVersion& image_version,
                                               std::size_t payload_size, const CompatibilityOptions& options) {
    auto refusal = JudgeImageForDevice(device, image_version, payload_size, options);
    if (!refusal) return std::nullopt;
    return std::move(refusal->text);
}

Cause OpenFailureCause(DriverStatus status) {
    switch (status) {
        case DriverStatus::PermissionDenied: return Cause::Permission;
        case DriverStatus::DeviceBusy: return Cause::Busy;
        default: return Cause::NotFound;
    }
}

Cause CauseOfJob(const WriteResult& result) {
    if (result.succeeded) return result.protected_sectors.empty() ? Cause::None : Cause::Protected;
    switch (result.failure) {
        case JobFailure::NotSent: return Cause::Unplugged;
        case JobFailure::NoReply: return Cause::NoAnswer;
        case JobFailure::Malformed: return Cause::ReplyMismatch;
        case JobFailure::Refused: return result.last_status == stDeviceBlocked ? Cause::Blocked : Cause::Refused;
        case JobFailure::None:
        case JobFailure::Broken: break;
    }
    return Cause::Unknown;
}

std::string OpenFailureText(DriverStatus status) {
    switch (status) {
        case DriverStatus::PermissionDenied:
            return std::string(Translate(kTextNoSupportedDevice)) + "\n" + PermissionHintLine();
        case DriverStatus::DeviceBusy: return std::string(Translate(kTextNoSupportedDevice)) + "\n" + Translate(kTextDeviceBusy);
        default: return Translate(kTextNoSupportedDevice);
    }
}

std::string OpenFailureCauseText(DriverStatus status) {
    switch (status) {
        case DriverStatus::PermissionDenied: return PermissionHintLine();
        case DriverStatus::DeviceBusy: return Translate(kTextDeviceBusy);
        default: return Translate(kTextNoSupportedDevice);
    }
}

SessionOutcome WriteFlow::Ended(SessionStage stage, SessionResult result, Cause cause, std::string message) const {
    SessionOutcome outcome = EndedBeforeWrite(device_, stage, result, cause, std::move(message));
    outcome.duration_ms = clock_.TickMs() - start_ms_;
    return outcome;
}

WriteFlow::Begun WriteFlow::EndedBeforeJob(SessionOutcome outcome) {
    if (teller_ == ResultTeller::Flow) events_.OnResult({device_key_, outcome});
    return {false, std::move(outcome)};
}

WriteFlow::Begun WriteFlow::Begin(const FoundDevice& device, const TFirmwareVersion& image_version,
                                  std::span<const std::uint8_t> payload, const CompatibilityOptions& rules,
                                  const std::function<void()>& on_opened,
                                  std::function<void(const WriteResult&)> on_end) {
    const bool idle = !session_.Running();
    if (idle) {
        device_ = device;
        device_key_ = KeyOf(device.listed);
        start_ms_ = clock_.TickMs();
        stopped_ = false;
    }
    // While a job runs, a refusal is told about the device asked for, not the one being written.
    const EventsAbout tell(events_, KeyOf(device.listed));
    if (const auto refusal = JudgeImageForDevice(device, image_version, payload.size(), rules)) {
        tell.Error(refusal->text);
        if (!idle) return {};
        return EndedBeforeJob(Ended(SessionStage::Check, SessionResult::Refused, refusal->cause, refusal->text));
    }
    if (!link_.OpenDevice()) {
        const DriverStatus status = link_.LastOpenStatus();
        // The cause stays in the log too, after the report has been closed.
        if (status == DriverStatus::PermissionDenied) tell.Log(PermissionHintLine());
        const std::string text = OpenFailureText(status);
        tell.Error(text);
        if (!idle) return {};
        SessionOutcome outcome = Ended(SessionStage::Open, SessionResult::Failed, OpenFailureCause(status), text);
        outcome.device.open_status = status;
        return EndedBeforeJob(std::move(outcome));
    }
    if (on_opened) on_opened();
    if (!idle) return {};
    session_.Start(payload, device.loader_version, image_version.Type, std::move(on_end));
    return {true, std::nullopt};
}

SessionOutcome WriteFlow::Finish(const WriteResult& result, bool report) {
    SessionOutcome outcome = OutcomeOf(result);
    if (teller_ == ResultTeller::Flow) events_.OnResult({device_key_, outcome});
    if (report) Tell().Report(outcome.message, outcome.result != SessionResult::Written);
    link_.CloseDevice();
    return outcome;
}

SessionOutcome WriteFlow::OutcomeOf(const WriteResult& result) const {
    const WriteResultReport text = DescribeWriteResult(result.succeeded, result.last_status);
    const bool stopped = !result.succeeded && (stopped_ || clock_.Cancelled());
    SessionOutcome outcome =
        Ended(SessionStage::Write,
              result.succeeded ? SessionResult::Written : stopped ? SessionResult::Stopped : SessionResult::Failed,
              stopped ? Cause::Stopped : CauseOfJob(result), text.text);
    outcome.last_status = result.last_status;
    outcome.protected_sectors = result.protected_sectors;
    return outcome;
}

void WriteFlow::Stop() {
    if (!session_.Running()) return;
    // Set before the device is closed: the close makes the job fail on its own thread, and
    // OutcomeOf would otherwise take that for Failed.
    stopped_ = true;
    session_.Stop();
}

}  // namespace ff

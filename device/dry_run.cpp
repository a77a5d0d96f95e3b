#include "device/dry_run.h"

#include "device/access.h"
#include "device/texts.h"
#include "device/write_flow.h"
#include "link/text_catalog.h"
#include "link/usb_link.h"

namespace ff {

DryRun RunDryRun(Driver& driver, Clock& clock, const EventsAbout& tell, const ListedDevice& device,
                 const ImageToWrite& image, const SessionOptions& options) {
    const std::uint32_t start = clock.TickMs();
    DryRun run;
    auto end = [&](SessionStage stage, SessionResult result, Cause cause, std::string message) {
        run.ended = EndedBeforeWrite(run.device, stage, result, cause, std::move(message));
        if (clock.Cancelled() && result == SessionResult::Failed) {
            run.ended->result = SessionResult::Stopped;
            run.ended->cause = Cause::Stopped;
        }
        run.duration_ms = clock.TickMs() - start;
        run.ended->duration_ms = run.duration_ms;
        return run;
    };

    UsbLink link(driver, clock);
    run.device = IdentifyListed(link, clock, tell, device);
    if (run.device.identification == Identification::OpenFailed) {
        return end(SessionStage::Open, SessionResult::Failed, IdentificationFailureCause(run.device),
                   OpenFailureCauseText(run.device.open_status));
    }
    if (!run.device.Writable()) {
        return end(SessionStage::Identify, SessionResult::Failed, IdentificationFailureCause(run.device),
                   UnwritableDeviceText(run.device));
    }

    if (const auto refusal = JudgeImageForDevice(run.device, image.version, image.payload.size(),
                                                 CompatibilityOptions{options.dont_check_version})) {
        tell.Error(refusal->text);
        return end(SessionStage::Check, SessionResult::Refused, refusal->cause, refusal->text);
    }
    // Opened as a write opens it: a device another program took meanwhile fails here as there.
    if (!link.OpenDevice()) {
        const DriverStatus status = link.LastOpenStatus();
        if (status == DriverStatus::PermissionDenied) tell.Log(PermissionHintLine());
        const std::string text = OpenFailureText(status);
        tell.Error(text);
        end(SessionStage::Open, SessionResult::Failed, OpenFailureCause(status), text);
        run.ended->device.open_status = status;
        return run;
    }
    run.timing = link.Timing();
    link.CloseDevice();
    run.plan = PlanWrite(run.device.loader_version, image.version.Type, image.payload);
    run.estimate = EstimateWriteTime(run.plan, run.timing);
    run.duration_ms = clock.TickMs() - start;
    return run;
}

}  // namespace ff

#include "device/session.h"

#include <algorithm>

#include "device/texts.h"
#include "link/frames.h"
#include "link/text_catalog.h"

namespace ff {
namespace {

// How long a session's thread waits for its running job's end before it looks for a discovery
// pass and a cancel.
constexpr std::uint32_t kWriteWatchMs = 100;

}  // namespace

Cause IdentificationFailureCause(const FoundDevice& found) {
    switch (found.identification) {
        case Identification::OpenFailed: return OpenFailureCause(found.open_status);
        case Identification::NoAnswer: return Cause::NoAnswer;
        case Identification::LoaderStarted: return Cause::LoaderStarted;
        case Identification::Cancelled: return Cause::Stopped;
        case Identification::LoaderStartError:
        case Identification::UnknownAnswer:
        case Identification::Answered: break;
    }
    return Cause::NotIdentified;
}

std::string UnwritableDeviceText(const FoundDevice& found) {
    switch (found.identification) {
        case Identification::OpenFailed: return OpenFailureCauseText(found.open_status);
        case Identification::NoAnswer: return Translate("Прибор не отвечает.");
        case Identification::LoaderStarted: return Translate(kTextReplugDevice);
        case Identification::LoaderStartError: return Translate("Ошибка запуска загрузчика");
        case Identification::UnknownAnswer: return Translate("Неизвестный ответ прибора");
        case Identification::Cancelled: return Translate("Прервано");
        case Identification::Answered: break;
    }
    return found.serial_number == 0 ? Translate("Серийный номер не прочитан") : Translate("Версия прошивки не прочитана");
}

const char* CauseName(Cause cause) {
    switch (cause) {
        case Cause::None: return "none";
        case Cause::Unplugged: return "unplugged";
        case Cause::NoAnswer: return "no_answer";
        case Cause::Refused: return "refused";
        case Cause::Blocked: return "blocked";
        case Cause::ReplyMismatch: return "reply_mismatch";
        case Cause::Protected: return "protected";
        case Cause::ImageGeneration: return "image_generation";
        case Cause::ImageType: return "image_type";
        case Cause::ImageTooLarge: return "image_too_large";
        case Cause::ImageInvalid: return "image_invalid";
        case Cause::Permission: return "permission";
        case Cause::Busy: return "busy";
        case Cause::NotFound: return "not_found";
        case Cause::NotIdentified: return "not_identified";
        case Cause::LoaderStarted: return "loader_started";
        case Cause::Stopped: return "stopped";
        case Cause::ConfirmTimeout: return "confirm_timeout";
        case Cause::VersionMismatch: return "version_mismatch";
        case Cause::RecordNotStored: return "record_not_stored";
        case Cause::Unknown: return "unknown";
    }
    return "unknown";
}

Cause CauseNamed(std::string_view name) {
    for (Cause cause : kCauses) {
        if (name == CauseName(cause)) return cause;
    }
    return Cause::Unknown;
}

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
        case Confirmation::Interrupted: return "interrupted";
    }
    return "?";
}

SessionOutcome RunDeviceSession(Driver& driver, Clock& clock, Tones& tones, SessionEvents& events,
                                PassSource& passes, const ListedDevice& device,
                                const ImageToWrite& image, const SessionOptions& options) {
    const std::uint32_t start = clock.TickMs();
    const DeviceKey key = KeyOf(device);
    const EventsAbout tell(events, key);
    // The session's own thread serves as the job's main thread: it waits for the job meanwhile,
    // so the job's calls run at once.
    DirectMainThread main_thread;
    auto stage = [&](SessionStage s) { events.OnStage({key, s}); };
    auto finish = [&](SessionOutcome outcome) {
        if (clock.Cancelled() && outcome.result == SessionResult::Failed) {
            outcome.result = SessionResult::Stopped;
            outcome.cause = Cause::Stopped;
        }
        outcome.duration_ms = clock.TickMs() - start;
        events.OnResult({key, outcome});
        return outcome;
    };
    auto ended = [&](const FoundDevice& found, SessionStage s, SessionResult result, std::string message) {
        return finish(EndedBeforeWrite(found, s, result, IdentificationFailureCause(found), std::move(message)));
    };

    UsbLink link(driver, clock);
    stage(SessionStage::Identify);
    const FoundDevice found = IdentifyListed(link, clock, tell, device);
    events.OnIdentified({key, found});
    if (found.identification == Identification::OpenFailed) {
        return ended(found, SessionStage::Open, SessionResult::Failed, OpenFailureCauseText(found.open_status));
    }
    if (!found.Writable()) {
        return ended(found, SessionStage::Identify, SessionResult::Failed, UnwritableDeviceText(found));
    }

    stage(SessionStage::Check);
    WriteFlow flow(link, events, main_thread, clock, tones, ResultTeller::Caller);
    WriteResult result;
    const WriteFlow::Begun begun =
        flow.Begin(found, image.version, image.payload, CompatibilityOptions{options.dont_check_version},
                   [&] { stage(SessionStage::Write); }, [&](const WriteResult& r) { result = r; });
    if (!begun.started) return finish(begun.ended.value_or(SessionOutcome{}));

    std::uint64_t seen = passes.LatestPass();
    bool gone = false;  // a pass found the device unplugged
    while (flow.Running()) {
        // A cancel makes every exchange fail; closing the device as well ends a job that waits.
        if (clock.Cancelled()) flow.Stop();
        // The job's end is told at once; between, the passes that plugs and unplugs bring about
        // are looked for (each with its presence test), and a cancel.
        if (flow.WaitForEnd(kWriteWatchMs)) break;
        if (passes.WaitForPass(seen, 0) && link.IsOpen()) {
            gone |= !DeviceStillAttached(link, tell, options.description_prefix);
        }
    }
    flow.Wait();
    if (clock.Cancelled() && !result.succeeded) {
        tell.Log(Translate("Запись прервана: прибор может содержать неполную прошивку."));
    }
    SessionOutcome outcome = flow.Finish(result);
    if (gone && outcome.result == SessionResult::Failed) outcome.cause = Cause::Unplugged;
    if (!result.succeeded || !options.confirm) return finish(std::move(outcome));

    stage(SessionStage::Confirm);
    outcome.stage = SessionStage::Confirm;
    const ConfirmationResult confirmed =
        ConfirmWrite(driver, clock, tell, passes, found.listed, image.version, options.description_prefix,
                     options.confirm_timeout_ms);
    outcome.confirmation = confirmed.confirmation;
    if (confirmed.found_version) outcome.firmware_after = *confirmed.found_version;
    switch (confirmed.confirmation) {
        case Confirmation::Confirmed: outcome.result = SessionResult::Confirmed; break;
        case Confirmation::Mismatch:
            outcome.result = SessionResult::Mismatch;
            outcome.cause = Cause::VersionMismatch;
            outcome.message = FillIn(Translate("Прибор работает с версией %1 вместо %2"),
                                     {DisplayText(outcome.firmware_after), DisplayText(image.version)});
            break;
        // Written in full: a stop while it was asked does not undo the write.
        case Confirmation::Interrupted:
            outcome.result = SessionResult::Written;
            outcome.cause = Cause::Stopped;
            break;
        case Confirmation::NotSeen:
            outcome.result = SessionResult::Written;
            outcome.cause = Cause::ConfirmTimeout;
            break;
        case Confirmation::NotAsked: outcome.result = SessionResult::Written; break;
    }
    return finish(std::move(outcome));
}

}  // namespace ff

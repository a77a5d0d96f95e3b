#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "device/outcome.h"
#include "device/session_events.h"
#include "device/write_session.h"
#include "image/compatibility.h"
#include "image/firmware_version.h"
#include "link/clock.h"
#include "link/main_thread.h"
#include "link/text_catalog.h"
#include "link/usb_link.h"

namespace ff {

// Refusal of an image for an identified device, in the order a write applies the checks: the
// compatibility rules, then whether the payload fits the device's flash from its first writable
// sector on (bytes past the end of the map would silently not be written).
inline constexpr const char* kTextImageTooLarge = FF_TEXT("Прошивка не помещается в память прибора");
// Why an image may not be written to a device, as a cause and the user's text.
struct ImageRefusal {
    Cause cause = Cause::Unknown;
    std::string text;
};
std::optional<ImageRefusal> JudgeImageForDevice(const FoundDevice& device, const TFirmwareVersion& image_version,
                                                std::size_t payload_size, const CompatibilityOptions& options);
// The same judgement's text alone.
std::optional<std::string> CheckImageForDevice(const FoundDevice& device,
                                               const TFirmwareVersion& image_version,
                                               std::size_t payload_size, const CompatibilityOptions& options);

// What the user is told when a device cannot be opened: the one text of the write button, with
// the cause on a second line when the driver names one the user can act on.
std::string OpenFailureText(DriverStatus status);
// Why a device would not open, in one line: the cause the driver named, else the write button's
// text. An outcome's message says this one thing.
std::string OpenFailureCauseText(DriverStatus status);
Cause OpenFailureCause(DriverStatus status);
// The cause of a finished job's result.
Cause CauseOfJob(const WriteResult& result);

// Who tells a session's result when its write flow ends.
enum class ResultTeller {
    Flow,    // the flow is the whole session (the window's write): its end is the result
    Caller,  // the session goes on after the write (a confirmation) and tells its own
};

// The one road of a write, for every front end: check the image for the device, open the
// device, start the job; at the job's end, report its result, close the device and give the
// device's outcome. Runs on the front end's main thread, to which the job hands its calls.
// Everything it and its job have to tell goes to `events`, about the device being written.
class WriteFlow {
public:
    WriteFlow(UsbLink& link, SessionEvents& events, MainThread& main_thread, Clock& clock, Tones& tones,
              ResultTeller teller)
        : link_(link),
          events_(events),
          job_host_(main_thread, events, device_key_),
          session_(link, job_host_, clock, tones),
          clock_(clock),
          teller_(teller) {}

    // What Begin did.
    struct Begun {
        bool started = false;
        // Not started for a refused image or a device that would not open: that outcome,
        // already reported to the user. Empty when started, or when a job ran already.
        std::optional<SessionOutcome> ended;
    };

    // Check → open → start. `on_opened` runs once the device is open, before anything else
    // (the window disables its buttons there). While a job runs, a new one is not started and
    // nothing is reported. `on_end` runs on the main thread when the job has ended; it is
    // expected to call Finish.
    Begun Begin(const FoundDevice& device, const TFirmwareVersion& image_version,
                std::span<const std::uint8_t> payload, const CompatibilityOptions& rules,
                const std::function<void()>& on_opened, std::function<void(const WriteResult&)> on_end);

    // The outcome of a job that ended with `result`. A job stopped by Stop or by the clock's
    // cancel ends as stopped.
    SessionOutcome OutcomeOf(const WriteResult& result) const;
    // The end of a job: tells its outcome as the session's result when the flow is its teller,
    // reports the result (unless `report` is false), closes the device, and gives the outcome.
    SessionOutcome Finish(const WriteResult& result, bool report = true);

    bool Running() const { return session_.Running(); }
    // The running job, or null.
    TWriteFirmware* job() const { return session_.job(); }
    // Stops a running job by closing the device under it; it then ends as stopped.
    void Stop();
    // Waits, on the main thread, until the job and its end-of-job call are done.
    void Wait() { session_.Wait(); }
    // Waits up to `ms` for the job's end (see WriteSession::WaitForEnd); true once it has ended.
    bool WaitForEnd(std::uint32_t ms) { return session_.WaitForEnd(ms); }
    // For an owner that is going away: stops and waits; no end-of-job call runs after this.
    void Shutdown() { session_.Shutdown(); }

private:
    // The job's calls, on the main thread, as events about the device being written.
    class JobEvents final : public WriteHost {
    public:
        JobEvents(MainThread& main_thread, SessionEvents& events, const DeviceKey& device)
            : main_thread_(main_thread), events_(events), device_(device) {}
        void RunOnMainThread(const std::function<void()>& fn) override { main_thread_.Run(fn); }
        void AppendWorkerLine(const WorkerLine& line) override {
            events_.OnWorkerLine({device_, line, WorkerLineText(line)});
        }
        void SetProgress(int percent) override { events_.OnProgress({device_, percent}); }
        void ServeUntil(const std::function<bool()>& done) override { main_thread_.ServeUntil(done); }

    private:
        MainThread& main_thread_;
        SessionEvents& events_;
        const DeviceKey& device_;
    };

    SessionOutcome Ended(SessionStage stage, SessionResult result, Cause cause, std::string message) const;
    EventsAbout Tell() const { return EventsAbout(events_, device_key_); }
    // The flow's end before a job ran, told as the session's result when the flow tells it.
    Begun EndedBeforeJob(SessionOutcome outcome);

    UsbLink& link_;
    SessionEvents& events_;
    DeviceKey device_key_;  // the device being written, or last written
    JobEvents job_host_;
    WriteSession session_;
    Clock& clock_;
    ResultTeller teller_;
    FoundDevice device_;
    std::uint32_t start_ms_ = 0;
    bool stopped_ = false;
};

}  // namespace ff

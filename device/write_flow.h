#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "device/outcome.h"
#include "device/reports.h"
#include "device/write_session.h"
#include "image/compatibility.h"
#include "image/firmware_version.h"
#include "link/clock.h"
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

// The one road of a write, for every front end: check the image for the device, open the
// device, start the job; at the job's end, report its result, close the device and give the
// device's outcome. Runs on the front end's main thread; the job's main-thread calls go through
// the WriteHost.
class WriteFlow {
public:
    WriteFlow(UsbLink& link, Reports& reports, WriteHost& host, Clock& clock, Tones& tones)
        : link_(link), reports_(reports), session_(link, host, clock, tones), clock_(clock) {}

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
    // The end of a job: reports the result (unless `report` is false), closes the device, and
    // gives the outcome.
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
    SessionOutcome Ended(SessionStage stage, SessionResult result, Cause cause, std::string message) const;

    UsbLink& link_;
    Reports& reports_;
    WriteSession session_;
    Clock& clock_;
    FoundDevice device_;
    std::uint32_t start_ms_ = 0;
    bool stopped_ = false;
};

}  // namespace ff

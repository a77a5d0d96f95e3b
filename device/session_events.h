#pragma once

#include <string>

#include "device/outcome.h"
#include "flash/worker_line.h"

namespace ff {

// What the core tells its front ends, as values: the one way a discovery pass, an identification,
// a write and its confirmation speak outward. Each event names the device it is about (empty for a
// pass's lines before any device), so a view per port can be driven from them. Texts are UTF-8
// and are the window's own words; a listener decides by the values beside them, never by a text.

// A line of the log (discovery, identification, the session's own notes).
struct LogLineEvent {
    DeviceKey device;
    std::string text;
};

// A report the user must see: the window shows it as a message box or its message line.
struct ReportEvent {
    DeviceKey device;
    std::string text;
    bool is_error = false;
};

// A line of the write job: its kind, sector and block as values, and the text made from them
// (with its "(%05d) " stamp) in the installed catalogue's language, for a listener that only
// shows it. A listener that decides by what a line says looks at `line`, never at `text`.
struct WorkerLineEvent {
    DeviceKey device;
    WorkerLine line;
    std::string text;
};

// Percent of the job's blocks done; above 100 when empty sectors inside the payload were
// skipped (a full bar).
struct ProgressEvent {
    DeviceKey device;
    int percent = 0;
};

// The session moved on to a stage.
struct StageEvent {
    DeviceKey device;
    SessionStage stage = SessionStage::Open;
};

// Identification ended: what the device answered.
struct IdentifiedEvent {
    DeviceKey device;
    FoundDevice found;
};

// The device ended; exactly one per session, the last event of it.
struct ResultEvent {
    DeviceKey device;
    SessionOutcome outcome;
};

// Where a session's events go. Every handler does nothing unless overridden, so a front end
// implements only what it shows. Handlers may be called from the session's write job thread,
// one at a time for one session.
class SessionEvents {
public:
    virtual ~SessionEvents() = default;
    virtual void OnLogLine(const LogLineEvent&) {}
    virtual void OnReport(const ReportEvent&) {}
    virtual void OnWorkerLine(const WorkerLineEvent&) {}
    virtual void OnProgress(const ProgressEvent&) {}
    virtual void OnStage(const StageEvent&) {}
    virtual void OnIdentified(const IdentifiedEvent&) {}
    virtual void OnResult(const ResultEvent&) {}
};

// How core code speaks of one device: its log lines and reports as events about it.
class EventsAbout {
public:
    // About no device yet (a pass's lines), or about `device`.
    EventsAbout(SessionEvents& sink) : sink_(sink) {}
    EventsAbout(SessionEvents& sink, DeviceKey device) : sink_(sink), device_(std::move(device)) {}

    // A log line; an empty one is not told.
    void Log(const std::string& text) const {
        if (!text.empty()) sink_.OnLogLine({device_, text});
    }
    void Report(const std::string& text, bool is_error) const { sink_.OnReport({device_, text, is_error}); }
    void Error(const std::string& text) const { Report(text, true); }

    SessionEvents& sink() const { return sink_; }
    const DeviceKey& device() const { return device_; }

private:
    SessionEvents& sink_;
    DeviceKey device_;
};

}  // namespace ff

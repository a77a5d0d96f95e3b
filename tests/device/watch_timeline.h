// A station on a timeline of 10 ms steps, for the device watch's tests: devices plugged and
// unplugged by an operator or going away by themselves, passes as the program makes them, and
// sessions that end with scripted outcomes. Everything that happened is kept, with who caused
// each absence, so that tests can judge the watch against what really went on.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "device/device_watch.h"
#include "device/discovery.h"

namespace ff::watch_timeline {

inline DeviceKey KeyOfDevice(int device) { return {"10000" + std::to_string(device), "1-" + std::to_string(device + 1)}; }

// Who took a device away or brought it back.
enum class PlugCause { Operator, Device };

// One plug or unplug; each raises a device-change notification at that moment. A blink is a
// replug so short that the listing made at its notification already finds the device back.
struct PlugChange {
    std::uint32_t at;
    int device;
    bool plugged;
    PlugCause cause = PlugCause::Operator;
    bool blink = false;
    // A device's own change: made only if the operator has not touched the device since
    // (counted by the operator's changes of it); none: always.
    std::optional<int> touches = std::nullopt;
};

// The device goes away by itself `after_ms` after a moment and comes back `down_ms` later.
struct OwnRestart {
    std::uint32_t after_ms = 0;
    std::uint32_t down_ms = 500;
    bool blink = false;  // back before any listing sees it gone
};

// One session as it is to go.
struct Scripted {
    SessionResult result = SessionResult::Written;
    Confirmation confirmation = Confirmation::NotAsked;
    bool loader_start = false;
    std::uint32_t ms = 100;
    std::optional<OwnRestart> during;  // counted from the session's start
    std::optional<OwnRestart> after;   // counted from the session's end
};

inline Scripted LoaderStart() {
    Scripted s;
    s.loader_start = true;
    return s;
}
inline Scripted Ends(SessionResult result, Confirmation confirmation = Confirmation::NotAsked) {
    Scripted s;
    s.result = result;
    s.confirmation = confirmation;
    return s;
}

struct Timeline {
    WatchRules rules;
    int devices = 1;
    std::set<int> plugged_at_start = {0};
    std::vector<PlugChange> changes;
    std::map<int, std::deque<Scripted>> sessions;  // each device's sessions; then: written
    std::optional<std::uint32_t> stop_at;
    std::uint32_t until = 10000;
};

struct SessionRecord {
    int device;
    std::uint32_t start;
    std::uint32_t end = 0;
    int plug_in;  // the device's operator plug-in it started in
    std::optional<SessionOutcome> outcome;
};

struct StationRun {
    std::vector<SessionRecord> sessions;
    std::map<DeviceKey, SessionOutcome> last;  // the watch's last outcome of each device
    std::map<int, std::optional<WatchState>> state;
    bool done = false;
    bool awaiting = false;
    std::uint32_t idle_since = 0;
    std::uint32_t ended_at = 0;  // when the run ended (Done without loop), or its last step
    std::vector<std::string> trace;
    // The plugs and unplugs as they happened (a device's own return after the operator took it
    // away does not happen, nor does an unplug of a device that is not there).
    std::vector<PlugChange> applied;
    // The passes: when, the sessions running just before, and the devices each started.
    struct Pass {
        std::uint32_t at;
        std::size_t running;
        std::vector<int> started;
    };
    std::vector<Pass> passes;

    int SessionsOf(int device) const {
        int n = 0;
        for (const SessionRecord& s : sessions) n += s.device == device ? 1 : 0;
        return n;
    }
    std::string Trace() const {
        std::string text;
        for (const std::string& line : trace) text += line + "\n";
        return text;
    }
};

inline SessionOutcome OutcomeOf(int device, const Scripted& s, bool unplugged_during) {
    SessionOutcome o;
    o.device.listed = {static_cast<std::uint32_t>(device), kDescriptionPrefix, KeyOfDevice(device).serial,
                       KeyOfDevice(device).port};
    if (s.loader_start) {
        o.device.identification = Identification::LoaderStarted;
        o.stage = SessionStage::Identify;
        o.result = SessionResult::Failed;
        return o;
    }
    o.device.identification = Identification::Answered;
    o.stage = s.confirmation == Confirmation::NotAsked ? SessionStage::Write : SessionStage::Confirm;
    o.result = s.result;
    o.confirmation = s.confirmation;
    // Unplugged by the operator while it was written: the write fails.
    if (unplugged_during && s.confirmation == Confirmation::NotAsked) {
        o.result = SessionResult::Failed;
        o.stage = SessionStage::Write;
    }
    return o;
}

inline std::string Describe(const SessionOutcome& o) {
    if (o.LoaderStarted()) return "loader started";
    return std::string(ResultName(o.result)) + "/" + ConfirmationName(o.confirmation);
}

// Passes come as the program makes them: one at the start, one 500 ms after the last
// notification of a burst, one after each session's end. At every notification the program
// lists what is attached (Observe). `spurious_ends`: times at which an outcome arrives for a
// device, taken only where no session of the device runs (it must not be taken).
inline StationRun RunTimeline(Timeline t, const std::vector<std::pair<std::uint32_t, int>>& spurious_ends = {}) {
    DeviceWatch watch(t.rules);
    PassScheduler scheduler;
    std::set<int> present = t.plugged_at_start;
    std::multimap<std::uint32_t, PlugChange> pending;
    for (const PlugChange& c : t.changes) pending.emplace(c.at, c);
    struct Running {
        int device;
        Scripted script;
        bool unplugged = false;  // by the operator
    };
    std::map<std::size_t, Running> running;  // by session record
    std::multimap<std::uint32_t, std::size_t> ends;
    auto running_for = [&](int device) {
        return std::find_if(running.begin(), running.end(), [&](const auto& r) { return r.second.device == device; });
    };
    std::map<int, int> plug_in;  // each device's operator plug-ins so far
    std::map<int, PlugCause> gone_by;
    StationRun out;
    auto log = [&](std::uint32_t now, const std::string& what) {
        out.trace.push_back(std::to_string(now) + " ms: " + what);
    };
    auto listed = [&] {
        std::vector<DeviceKey> keys;
        for (int d : present) keys.push_back(KeyOfDevice(d));
        return keys;
    };
    std::map<int, int> touches;  // the operator's changes of each device so far
    auto own_restart = [&](std::uint32_t from, int device, const OwnRestart& r) {
        if (!present.contains(device)) return;
        const std::uint32_t gone = from + r.after_ms;
        pending.emplace(gone, PlugChange{gone, device, false, PlugCause::Device, r.blink, touches[device]});
        if (!r.blink) {
            const std::uint32_t back = gone + std::max<std::uint32_t>(r.down_ms, 10);
            pending.emplace(back, PlugChange{back, device, true, PlugCause::Device, false, touches[device]});
        }
    };
    bool pass_now = true;
    std::uint32_t now = 0;
    for (; now <= t.until; now += 10) {
        if (!t.rules.loop && watch.Done()) break;  // the program ends there
        for (auto it = pending.begin(); it != pending.end() && it->first <= now; it = pending.erase(it)) {
            const PlugChange& c = it->second;
            const bool was = present.contains(c.device);
            if (c.touches && *c.touches != touches[c.device]) continue;
            if (c.cause == PlugCause::Operator) ++touches[c.device];
            if (c.blink) {
                if (!was) continue;
                out.applied.push_back(c);
                log(now, "device " + std::to_string(c.device) + " replugged in a blink");
                if (c.cause == PlugCause::Operator) ++plug_in[c.device];
            } else if (c.plugged) {
                // A device does not come back by itself from the operator's unplug.
                if (was || (c.cause == PlugCause::Device && gone_by[c.device] != PlugCause::Device)) continue;
                out.applied.push_back(c);
                present.insert(c.device);
                if (c.cause == PlugCause::Operator) ++plug_in[c.device];
                log(now, "device " + std::to_string(c.device) + (c.cause == PlugCause::Operator ? " plugged in" : " back"));
            } else {
                if (!was) {
                    // The operator takes away a device that is restarting: it does not come back.
                    if (c.cause == PlugCause::Operator && gone_by[c.device] == PlugCause::Device) {
                        gone_by[c.device] = PlugCause::Operator;
                        out.applied.push_back(c);
                        log(now, "device " + std::to_string(c.device) + " taken away while it restarts");
                    }
                    continue;
                }
                out.applied.push_back(c);
                present.erase(c.device);
                gone_by[c.device] = c.cause;
                for (auto& [record, r] : running) {
                    if (c.cause == PlugCause::Operator && r.device == c.device) r.unplugged = true;
                }
                log(now, "device " + std::to_string(c.device) +
                             (c.cause == PlugCause::Operator ? " unplugged" : " gone by itself"));
            }
            watch.OnChange(now);
            watch.Observe(now, listed());
            scheduler.Arm(now);
        }
        for (auto it = ends.begin(); it != ends.end() && it->first <= now; it = ends.erase(it)) {
            const std::size_t record = it->second;
            Running& r = running.at(record);
            const int device = r.device;
            const SessionOutcome o = OutcomeOf(device, r.script, r.unplugged);
            out.sessions[record].end = now;
            out.sessions[record].outcome = o;
            log(now, "session of device " + std::to_string(device) + " ended: " + Describe(o));
            watch.OnEnded(now, o);
            if (r.script.after) own_restart(now, device, *r.script.after);
            running.erase(record);
            pass_now = true;
        }
        for (const auto& [at, device] : spurious_ends) {
            // A second outcome while the device's session runs would be that session's own.
            if (at != now || running_for(device) != running.end()) continue;
            log(now, "an outcome of device " + std::to_string(device) + " arrives from nowhere");
            watch.OnEnded(now, OutcomeOf(device, Ends(SessionResult::Failed), false));
        }
        if (t.stop_at && *t.stop_at == now) {
            log(now, "stop");
            watch.OnStop(now);
        }
        if (scheduler.TakeDue(now)) pass_now = true;
        if (!pass_now) continue;
        pass_now = false;
        out.passes.push_back({now, running.size(), {}});
        std::string seen;
        for (int d : present) seen += " " + std::to_string(d);
        log(now, "pass; listed:" + seen);
        for (const DeviceKey& key : watch.OnPass(now, listed())) {
            const int device = std::stoi(key.port.substr(2)) - 1;
            out.passes.back().started.push_back(device);
            auto& script = t.sessions[device];
            Scripted s = script.empty() ? Scripted{} : script.front();
            if (!script.empty()) script.pop_front();
            log(now, "session of device " + std::to_string(device) + " starts" +
                         (present.contains(device) ? "" : " (the device is not there)") +
                         (running_for(device) != running.end() ? " (one runs already)" : ""));
            out.sessions.push_back({device, now, 0, plug_in[device], std::nullopt});
            running[out.sessions.size() - 1] = Running{device, s, false};
            ends.emplace(now + s.ms, out.sessions.size() - 1);
            if (s.during) own_restart(now, device, *s.during);
        }
    }
    for (const SessionOutcome& o : watch.Outcomes()) {
        out.last[o.key()] = o;
        out.awaiting |= o.LoaderStarted();
    }
    for (int d = 0; d < t.devices; ++d) out.state[d] = watch.StateOf(KeyOfDevice(d));
    out.done = watch.Done();
    out.idle_since = watch.IdleSince();
    out.ended_at = std::min(now, t.until);
    return out;
}

}  // namespace ff::watch_timeline

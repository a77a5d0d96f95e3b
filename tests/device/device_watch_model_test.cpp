// The device watch against thousands of generated station lives: devices plugged, unplugged and
// replugged by an operator, sessions that end every way there is, devices that restart by
// themselves, stops, and outcomes that arrive for no session. What must hold whatever happens is
// checked on each; a sequence that breaks it is printed, step by step, with its seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>

#include "device/device_watch.h"
#include "watch_timeline.h"

namespace ff {
namespace {

using namespace watch_timeline;

constexpr int kSequences = 5000;
constexpr std::uint32_t kGraceMs = 1000;
constexpr std::uint32_t kLength = 12000;

struct Generated {
    Timeline timeline;
    std::vector<std::pair<std::uint32_t, int>> spurious_ends;
};

// A station life. The operator leaves a device in place for longer than the grace (people are
// slower than a restart); an absence may be of any length. The devices restart by themselves
// during their session or right after it.
Generated Generate(std::uint32_t seed) {
    std::mt19937 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    Generated g;
    Timeline& t = g.timeline;
    t.rules.loop = true;
    t.rules.replug_grace_ms = kGraceMs;
    t.rules.attempts = 1 + pick(3);
    t.rules.at_once = pick(2) == 0 ? 1 : std::numeric_limits<std::size_t>::max();
    t.devices = 1 + pick(3);
    t.until = kLength;
    t.plugged_at_start.clear();
    for (int d = 0; d < t.devices; ++d) {
        if (pick(2) == 0) t.plugged_at_start.insert(d);
        // The device's sessions, in order.
        for (int i = 0; i < 12; ++i) {
            Scripted s;
            switch (pick(8)) {
                case 0: s = LoaderStart(); break;
                case 1: s = Ends(SessionResult::Failed); break;
                case 2: s = Ends(SessionResult::Refused); break;
                case 3: s = Ends(SessionResult::Written, Confirmation::NotSeen); break;
                case 4: s = Ends(SessionResult::Mismatch, Confirmation::Mismatch); break;
                case 5: s = Ends(SessionResult::Confirmed, Confirmation::Confirmed); break;
                default: s = Ends(SessionResult::Written); break;
            }
            s.ms = 50 + 10 * static_cast<std::uint32_t>(pick(150));
            if (!s.loader_start && pick(3) == 0) {
                s.during = OwnRestart{static_cast<std::uint32_t>(pick(static_cast<int>(s.ms))),
                                      10u + 10u * static_cast<std::uint32_t>(pick(80)), pick(4) == 0};
            }
            if (pick(3) == 0) {
                s.after = OwnRestart{10u * static_cast<std::uint32_t>(pick(50)),
                                     10u + 10u * static_cast<std::uint32_t>(pick(300)), pick(5) == 0};
            }
            t.sessions[d].push_back(s);
        }
        // The operator's doings with this device: plug-ins, unplugs and replugs, each plug-in
        // in place for longer than the grace.
        std::uint32_t at = 0;
        bool plugged = t.plugged_at_start.contains(d);
        while (true) {
            const std::uint32_t pause = 10u * static_cast<std::uint32_t>(1 + pick(300));
            at += plugged ? kGraceMs + pause : pause;
            if (at >= kLength) break;
            if (plugged && pick(4) == 0) {
                t.changes.push_back({at, d, false, PlugCause::Operator, true});  // a blink
                continue;
            }
            t.changes.push_back({at, d, !plugged});
            plugged = !plugged;
        }
    }
    if (pick(4) == 0) t.stop_at = 10u * static_cast<std::uint32_t>(pick(static_cast<int>(kLength / 10)));
    for (int i = pick(3); i > 0; --i) {
        g.spurious_ends.push_back({10u * static_cast<std::uint32_t>(pick(static_cast<int>(kLength / 10))), pick(t.devices)});
    }
    return g;
}

// One operator plug-in of a device: [from, to) while it is in place, and when the operator
// took it away before (none for the first).
struct PlugIn {
    int device;
    int number;
    std::uint32_t from;
    std::uint32_t to;
    std::optional<std::uint32_t> unplugged_before;
};

std::vector<PlugIn> PlugInsOf(const Timeline& t, const StationRun& r) {
    std::vector<PlugIn> all;
    for (int d = 0; d < t.devices; ++d) {
        int number = 0;
        bool in_place = t.plugged_at_start.contains(d);
        std::uint32_t since = 0;
        std::optional<std::uint32_t> unplugged;
        for (const PlugChange& c : r.applied) {
            if (c.device != d || c.cause != PlugCause::Operator) continue;
            if (c.blink) {
                if (in_place) all.push_back({d, number, since, c.at, unplugged});
                ++number;
                in_place = true;
                since = c.at;
                unplugged = c.at;
            } else if (c.plugged) {
                ++number;
                in_place = true;
                since = c.at;
            } else {
                if (in_place) all.push_back({d, number, since, c.at, unplugged});
                in_place = false;
                unplugged = c.at;
            }
        }
        if (in_place) all.push_back({d, number, since, t.until, unplugged});
    }
    return all;
}

// When the device went away, for each absence (of any cause), and when it came back (none: not
// yet). A blink is an absence of no length.
struct Absence {
    std::uint32_t from;
    std::optional<std::uint32_t> to;
};

std::vector<Absence> AbsencesOf(int device, const Timeline& t, const StationRun& r) {
    std::vector<Absence> all;
    bool present = t.plugged_at_start.contains(device);
    if (!present) all.push_back({0, std::nullopt});
    for (const PlugChange& c : r.applied) {
        if (c.device != device) continue;
        if (c.blink) {
            all.push_back({c.at, c.at});
        } else if (c.plugged && !present) {
            all.back().to = c.at;
            present = true;
        } else if (!c.plugged && present) {
            all.push_back({c.at, std::nullopt});
            present = false;
        }
    }
    return all;
}

// What must hold, or why it does not.
std::optional<std::string> Broken(const Generated& g, const StationRun& r) {
    const Timeline& t = g.timeline;
    // No result without a session: the watch keeps outcomes only of sessions that ran, and each
    // device's kept outcome is its last session's.
    for (const auto& [key, outcome] : r.last) {
        const SessionRecord* last = nullptr;
        for (const SessionRecord& s : r.sessions) {
            if (KeyOfDevice(s.device) == key && s.outcome) last = &s;
        }
        if (last == nullptr) return "an outcome is kept for " + key.serial + ", which had no session";
        if (Describe(*last->outcome) != Describe(outcome)) {
            return "the outcome kept for " + key.serial + " is not its last session's";
        }
    }
    // At most `at_once` sessions at a time, and never two for one device.
    for (const SessionRecord& s : r.sessions) {
        std::size_t running = 0;
        for (const SessionRecord& o : r.sessions) {
            const bool overlaps = o.start <= s.start && (o.end == 0 || o.end > s.start);
            if (!overlaps) continue;
            ++running;
            if (&o != &s && o.device == s.device) return "two sessions at once for device " + std::to_string(s.device);
        }
        if (running > t.rules.at_once) return "more sessions at once than allowed";
        if (t.stop_at && s.start > *t.stop_at) return "a session started after the stop";
    }
    for (const PlugIn& p : PlugInsOf(t, r)) {
        std::vector<const SessionRecord*> in;
        for (const SessionRecord& s : r.sessions) {
            if (s.device == p.device && s.plug_in == p.number) in.push_back(&s);
        }
        // No device written twice per plug-in: after a session that ended well, none follows.
        bool ended_well = false;
        for (const SessionRecord* s : in) {
            if (ended_well) {
                return "device " + std::to_string(p.device) + " written again in its plug-in " +
                       std::to_string(p.number) + " at " + std::to_string(s->start) + " ms";
            }
            if (s->outcome && EndedWell(*s->outcome)) ended_well = true;
        }
        // Every plug-in of a device that is not done gets its session: the first, or one after
        // an absence of at least the grace, that lasts long enough for a pass and a free place,
        // while no stop was asked for. The operator's unplug within the grace after a session
        // ended well, or after the device came back by itself, is taken for a restart (people
        // are slower than that); and a device that ended well during the plug-in, or while it
        // was away, is done; so is one that came back while its write was being confirmed.
        // The absence that ended with this plug-in began when the device went, by itself or not.
        std::uint32_t from = p.from;
        for (const Absence& a : AbsencesOf(p.device, t, r)) {
            if (a.to == p.from) from = a.from;
        }
        const bool after_long_absence = p.number == 0 || p.from - from >= kGraceMs;
        bool done = false;
        for (const SessionRecord& s : r.sessions) {
            if (s.device != p.device || !s.outcome || !EndedWell(*s.outcome)) continue;
            if (s.end + kGraceMs > from && s.end < p.to) done = true;
        }
        for (const PlugChange& c : r.applied) {
            if (c.device == p.device && c.cause == PlugCause::Device && c.at + kGraceMs > from && c.at <= p.from) done = true;
        }
        // Back while its write was being confirmed: the confirmation takes it for the restart.
        for (const SessionRecord& s : r.sessions) {
            if (s.device == p.device && s.outcome && s.outcome->stage == SessionStage::Confirm && s.start < p.from &&
                s.end >= p.from) {
                done = true;
            }
        }
        // A pass that saw it in place, with a free place for it, before any stop.
        bool passed = false;
        for (const StationRun::Pass& pass : r.passes) {
            const std::size_t others = pass.started.size() - static_cast<std::size_t>(std::count(
                                                                 pass.started.begin(), pass.started.end(), p.device));
            if (pass.at > p.from && pass.at < p.to && pass.running + others < t.rules.at_once &&
                (!t.stop_at || pass.at < *t.stop_at)) {
                passed = true;
            }
        }
        if (after_long_absence && !done && passed && in.empty()) {
            return "device " + std::to_string(p.device) + " plugged in at " + std::to_string(p.from) + " ms for " +
                   std::to_string(p.to - p.from) + " ms, never written";
        }
    }
    // Retries are bounded: between two absences of at least the grace, a device is tried at
    // most `attempts` times in a row when its sessions do not end well.
    for (int d = 0; d < t.devices; ++d) {
        std::vector<std::uint32_t> long_absence_ends;
        for (const Absence& a : AbsencesOf(d, t, r)) {
            if (a.to && *a.to - a.from >= kGraceMs) long_absence_ends.push_back(*a.to);
        }
        std::map<std::size_t, int> badly;  // in a row, by stretch
        for (const SessionRecord& s : r.sessions) {
            if (s.device != d || !s.outcome || s.outcome->LoaderStarted()) continue;
            const auto stretch = static_cast<std::size_t>(
                std::upper_bound(long_absence_ends.begin(), long_absence_ends.end(), s.start) - long_absence_ends.begin());
            if (EndedWell(*s.outcome)) {
                badly[stretch] = 0;
            } else if (++badly[stretch] > t.rules.attempts) {
                return "device " + std::to_string(d) + " tried once more at " + std::to_string(s.start) +
                       " ms after " + std::to_string(t.rules.attempts) + " sessions that did not end well";
            }
        }
    }
    if (r.done != (t.stop_at.has_value() && *t.stop_at <= r.ended_at &&
                   std::all_of(r.sessions.begin(), r.sessions.end(), [](const auto& s) { return s.outcome.has_value(); }))) {
        return std::string("the watch says it is ") + (r.done ? "done" : "not done") + " when it is not";
    }
    return std::nullopt;
}

TEST(DeviceWatchModel, ThousandsOfStationLivesKeepTheRules) {
    int broken = 0;
    for (std::uint32_t seed = 1; seed <= kSequences && broken < 3; ++seed) {
        const Generated g = Generate(seed);
        const StationRun r = RunTimeline(g.timeline, g.spurious_ends);
        if (const auto why = Broken(g, r)) {
            ++broken;
            ADD_FAILURE() << "seed " << seed << ": " << *why << " (attempts " << g.timeline.rules.attempts
                          << ", at once " << g.timeline.rules.at_once << ")\n"
                          << r.Trace();
        }
    }
}

}  // namespace
}  // namespace ff

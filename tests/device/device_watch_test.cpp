#include "device/device_watch.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <map>
#include <set>

#include "device/discovery.h"

namespace ff {
namespace {

// One plug or unplug; each raises a device-change notification at that moment.
struct PlugChange {
    std::uint32_t at;
    int device;
    bool plugged;
};

// A run on a timeline of 10 ms steps. Passes come as the program makes them: one at the start,
// one 500 ms after the last notification of a burst, one after each session's end. At every
// notification the program lists what is attached (Observe). Each session takes
// `session_ms[device]` and ends with the next of that device's scripted results.
struct Timeline {
    WatchRules rules;
    int devices = 1;
    std::set<int> plugged_at_start = {0};
    std::vector<PlugChange> changes;
    std::map<int, std::deque<SessionResult>> results;  // LoaderStart: see kLoaderStart
    std::map<int, std::uint32_t> session_ms;
    std::uint32_t until = 10000;
};

// A scripted "result" for a session that ended with the loader started.
constexpr auto kLoaderStart = static_cast<SessionResult>(100);

DeviceKey KeyOfDevice(int device) { return {"10000" + std::to_string(device), "1-" + std::to_string(device + 1)}; }

struct RunResult {
    std::map<int, int> sessions;            // sessions started per device
    int SessionsOf(int device) const { return sessions.contains(device) ? sessions.at(device) : 0; }
    std::map<DeviceKey, SessionResult> last;  // each device's outcome at the end
    bool done = false;
    bool any_loader_start_left = false;
};

SessionOutcome OutcomeOf(int device, SessionResult scripted) {
    SessionOutcome o;
    o.device.listed = {static_cast<std::uint32_t>(device), kDescriptionPrefix, KeyOfDevice(device).serial,
                       KeyOfDevice(device).port};
    if (scripted == kLoaderStart) {
        o.device.identification = Identification::LoaderStarted;
        o.stage = SessionStage::Identify;
        o.result = SessionResult::Failed;
    } else {
        o.device.identification = Identification::Answered;
        o.stage = SessionStage::Write;
        o.result = scripted;
    }
    return o;
}

RunResult RunTimeline(Timeline t) {
    DeviceWatch watch(t.rules);
    PassScheduler scheduler;
    std::set<int> present = t.plugged_at_start;
    std::multimap<std::uint32_t, std::pair<int, SessionResult>> ends;  // end time → device, result
    RunResult out;
    auto listed = [&] {
        std::vector<DeviceKey> keys;
        for (int d : present) keys.push_back(KeyOfDevice(d));
        return keys;
    };
    bool pass_now = true;
    for (std::uint32_t now = 0; now <= t.until; now += 10) {
        if (!t.rules.loop && watch.Done()) break;  // the program ends there
        for (const PlugChange& c : t.changes) {
            if (c.at != now) continue;
            if (c.plugged) {
                present.insert(c.device);
            } else {
                present.erase(c.device);
            }
            watch.OnChange(now);
            watch.Observe(now, listed());
            scheduler.Arm(now);
        }
        for (auto it = ends.begin(); it != ends.end() && it->first <= now;) {
            watch.OnEnded(now, OutcomeOf(it->second.first, it->second.second));
            it = ends.erase(it);
            pass_now = true;
        }
        if (scheduler.TakeDue(now)) pass_now = true;
        if (!pass_now) continue;
        pass_now = false;
        for (const DeviceKey& key : watch.OnPass(now, listed())) {
            const int device = std::stoi(key.port.substr(2)) - 1;
            ++out.sessions[device];
            auto& script = t.results[device];
            const SessionResult r = script.empty() ? SessionResult::Written : script.front();
            if (!script.empty()) script.pop_front();
            ends.emplace(now + (t.session_ms.contains(device) ? t.session_ms[device] : 100), std::pair{device, r});
        }
    }
    for (const SessionOutcome& o : watch.Outcomes()) {
        out.last[o.key()] = o.result;
        out.any_loader_start_left |= o.LoaderStarted();
    }
    out.done = watch.Done();
    return out;
}

WatchRules Loop() {
    WatchRules r;
    r.loop = true;
    return r;
}
WatchRules WaitAll() {
    WatchRules r;
    r.at_once = std::numeric_limits<std::size_t>::max();
    return r;
}

struct ReplugAfterLoaderStart {
    std::uint32_t down_ms;
};

class LoaderStartThenReplug : public testing::TestWithParam<ReplugAfterLoaderStart> {};

// The device's loader is started by its first session; the user replugs it, as told, after
// 1 s, with the cable out for `down_ms`. The second session writes it, and the loop's outcome is
// that one, not the loader start.
TEST_P(LoaderStartThenReplug, IsWrittenWhenBackHoweverShortTheReplug) {
    Timeline t;
    t.rules = Loop();
    t.results[0] = {kLoaderStart, SessionResult::Written};
    t.changes = {{1000, 0, false}, {1000 + GetParam().down_ms, 0, true}};
    const RunResult r = RunTimeline(t);
    EXPECT_EQ(r.SessionsOf(0), 2);
    EXPECT_EQ(r.last.at(KeyOfDevice(0)), SessionResult::Written);
    EXPECT_FALSE(r.any_loader_start_left);
}

INSTANTIATE_TEST_SUITE_P(DownFor, LoaderStartThenReplug,
                         testing::Values(ReplugAfterLoaderStart{0}, ReplugAfterLoaderStart{200},
                                         ReplugAfterLoaderStart{500}, ReplugAfterLoaderStart{1000}),
                         [](const auto& row) { return std::to_string(row.param.down_ms) + "ms"; });

TEST(DeviceWatch, LoaderStartNeverFollowedUpIsTheDevicesOutcome) {
    Timeline t;
    t.rules = Loop();
    t.results[0] = {kLoaderStart};
    const RunResult r = RunTimeline(t);
    EXPECT_EQ(r.SessionsOf(0), 1);
    EXPECT_TRUE(r.any_loader_start_left);
}

TEST(DeviceWatch, WaitKeepsWaitingForADeviceWhoseLoaderWasStarted) {
    Timeline t;  // --wait: one device, not a loop
    t.results[0] = {kLoaderStart, SessionResult::Written};
    t.changes = {{3000, 0, false}};
    t.until = 5000;
    RunResult r = RunTimeline(t);
    EXPECT_FALSE(r.done);  // unplugged, not yet back
    t.changes.push_back({5000, 0, true});
    t.until = 6000;
    r = RunTimeline(t);
    EXPECT_EQ(r.SessionsOf(0), 2);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.last.at(KeyOfDevice(0)), SessionResult::Written);
}

// Rows: what happens to device 0 after its first session, and how many sessions it gets.
struct AfterTheSession {
    const char* name;
    WatchRules rules;
    std::deque<SessionResult> results;
    std::vector<PlugChange> changes;
    int sessions;
};

class DeviceZero : public testing::TestWithParam<AfterTheSession> {};

TEST_P(DeviceZero, GetsItsSessions) {
    Timeline t;
    t.rules = GetParam().rules;
    t.devices = 2;
    t.results[0] = GetParam().results;
    t.changes = GetParam().changes;
    EXPECT_EQ(RunTimeline(t).SessionsOf(0), GetParam().sessions);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DeviceZero,
    testing::Values(
        // A written device restarts after its write: it is the same device, not written again.
        AfterTheSession{"WrittenAndRestarting", Loop(), {SessionResult::Written}, {{500, 0, false}, {800, 0, true}}, 1},
        // Away longer than the grace time: plugged in again on purpose.
        AfterTheSession{"WrittenAndBackAfterTheGrace", Loop(), {SessionResult::Written}, {{500, 0, false}, {4500, 0, true}}, 2},
        // Each device once: other devices coming and going do not bring it back.
        AfterTheSession{"WrittenWhileOthersComeAndGo", Loop(), {SessionResult::Written},
                        {{1000, 1, true}, {2000, 1, false}, {3000, 1, true}}, 1},
        // A refused device is left alone while it stays plugged in...
        AfterTheSession{"RefusedStaysPlugged", Loop(), {SessionResult::Refused}, {{1000, 1, true}}, 1},
        // ...and taken anew once it has been replugged, even for 200 ms.
        AfterTheSession{"RefusedThenReplugged", Loop(), {SessionResult::Refused, SessionResult::Written},
                        {{1000, 0, false}, {1200, 0, true}}, 2},
        AfterTheSession{"FailedThenReplugged", Loop(), {SessionResult::Failed, SessionResult::Written},
                        {{1000, 0, false}, {1500, 0, true}}, 2},
        // Unplugged during its own session (which fails for it) and back before the next pass.
        AfterTheSession{"UnpluggedDuringItsSession", Loop(), {SessionResult::Failed, SessionResult::Written},
                        {{50, 0, false}, {80, 0, true}}, 2},
        // Restarted after its write, inside its own session, and seen back by the confirmation:
        // the same device, left alone until it is unplugged, whatever version it came back with.
        AfterTheSession{"ConfirmedAfterRestartingInItsSession", Loop(), {SessionResult::Confirmed},
                        {{50, 0, false}, {80, 0, true}}, 1},
        AfterTheSession{"MismatchAfterRestartingInItsSession", Loop(), {SessionResult::Mismatch},
                        {{50, 0, false}, {80, 0, true}}, 1},
        // Without a loop only the first device is written.
        AfterTheSession{"WaitWritesOne", WatchRules{}, {SessionResult::Written}, {{2000, 0, false}, {6000, 0, true}}, 1}),
    [](const auto& row) { return std::string(row.param.name); });

// --all --wait: device 0 fails early and is replugged while device 1 is still being written;
// it is written again before the batch ends, and its record is its own.
TEST(DeviceWatch, ReplugDuringABatchIsWrittenAgain) {
    Timeline t;
    t.rules = WaitAll();
    t.devices = 2;
    t.plugged_at_start = {0, 1};
    t.results[0] = {SessionResult::Failed, SessionResult::Written};
    t.session_ms[1] = 5000;
    t.changes = {{1000, 0, false}, {1300, 0, true}};
    t.until = 4000;  // device 1 still writing
    const RunResult r = RunTimeline(t);
    EXPECT_EQ(r.SessionsOf(0), 2);
    EXPECT_EQ(r.last.at(KeyOfDevice(0)), SessionResult::Written);
    EXPECT_FALSE(r.done);  // device 1's session runs on
}

TEST(DeviceWatch, WaitIsDoneWhenTheFirstDevicesHaveTheirOutcome) {
    Timeline t;
    t.rules = WaitAll();
    t.devices = 2;
    t.plugged_at_start = {0, 1};
    t.session_ms[1] = 2000;
    t.until = 1000;
    EXPECT_FALSE(RunTimeline(t).done);
    t.until = 2500;
    const RunResult r = RunTimeline(t);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.SessionsOf(0), 1);
    EXPECT_EQ(r.SessionsOf(1), 1);
}

TEST(DeviceWatch, OneAtATimeWithoutAll) {
    Timeline t;
    t.rules = Loop();
    t.devices = 2;
    t.plugged_at_start = {0, 1};
    t.session_ms = {{0, 1000}, {1, 1000}};
    t.until = 500;
    RunResult r = RunTimeline(t);
    EXPECT_EQ(r.SessionsOf(0) + r.SessionsOf(1), 1);
    t.until = 1500;  // the second starts when the first ends, without a notification
    r = RunTimeline(t);
    EXPECT_EQ(r.SessionsOf(0), 1);
    EXPECT_EQ(r.SessionsOf(1), 1);
}

}  // namespace
}  // namespace ff

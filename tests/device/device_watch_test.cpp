#include "device/device_watch.h"

#include <gtest/gtest.h>

#include <limits>

#include "watch_timeline.h"

namespace ff {
namespace {

using namespace watch_timeline;

WatchRules Loop() {
    WatchRules r;
    r.loop = true;
    return r;
}
WatchRules LoopWithGrace(std::uint32_t grace_ms) {
    WatchRules r = Loop();
    r.replug_grace_ms = grace_ms;
    return r;
}
WatchRules WaitAll() {
    WatchRules r;
    r.at_once = std::numeric_limits<std::size_t>::max();
    return r;
}

Scripted ConfirmedAfterRestart(OwnRestart during, std::optional<OwnRestart> after = std::nullopt) {
    Scripted s = Ends(SessionResult::Confirmed, Confirmation::Confirmed);
    s.ms = 1500;
    s.during = during;
    s.after = after;
    return s;
}

// Rows: device 0's life at the station, and what the watch made of it.
struct LifeRow {
    const char* name;
    WatchRules rules;
    std::deque<Scripted> sessions;
    std::vector<PlugChange> changes;
    int sessions_expected;
    // The device's last outcome as the watch keeps it ("loader started" or result/confirmation).
    const char* last_expected;
    std::optional<WatchState> state_expected;
    std::optional<std::uint32_t> stop_at = std::nullopt;
    std::uint32_t until = 10000;
};

class DeviceLife : public testing::TestWithParam<LifeRow> {};

TEST_P(DeviceLife, IsToldTruly) {
    const LifeRow& row = GetParam();
    Timeline t;
    t.rules = row.rules;
    t.devices = 2;
    t.sessions[0] = row.sessions;
    t.changes = row.changes;
    t.stop_at = row.stop_at;
    t.until = row.until;
    const StationRun r = RunTimeline(t);
    EXPECT_EQ(r.SessionsOf(0), row.sessions_expected) << r.Trace();
    ASSERT_TRUE(r.last.contains(KeyOfDevice(0))) << r.Trace();
    EXPECT_EQ(Describe(r.last.at(KeyOfDevice(0))), row.last_expected) << r.Trace();
    EXPECT_EQ(r.state.at(0), row.state_expected) << r.Trace();
}

constexpr auto kWritten = SessionResult::Written;
constexpr auto kFailed = SessionResult::Failed;

INSTANTIATE_TEST_SUITE_P(
    Rows, DeviceLife,
    testing::Values(
        // The loop's cases.
        // Its first version answer after the restart comes late; the confirmation asks again.
        LifeRow{"LateFirstAnswerAfterTheWrite", Loop(), {ConfirmedAfterRestart({50, 300})}, {}, 1,
                "confirmed/confirmed", WatchState::EndedWell},
        // Unplugged during its confirmation and plugged in again in time.
        LifeRow{"UnpluggedDuringItsConfirmationAndBackInTime", Loop(), {ConfirmedAfterRestart({50, 300})},
                {{400, 0, false}, {1000, 0, true}}, 1, "confirmed/confirmed", WatchState::EndedWell},
        // Replugged at once after the loader's "STARTED", before its session has even ended,
        // so quickly that no listing sees it gone: the notification alone says so.
        LifeRow{"ReplugAtOnceAfterTheLoaderStarted", Loop(), {[] {
                    Scripted s = LoaderStart();
                    s.during = OwnRestart{90, 0, true};
                    return s;
                }()},
                {}, 2, "written/not asked", WatchState::EndedWell},
        // Written, not seen in time by its confirmation, replugged by the operator within the
        // grace: a retry.
        LifeRow{"NotSeenAndReplugged", Loop(), {Ends(kWritten, Confirmation::NotSeen)},
                {{1000, 0, false}, {1500, 0, true}}, 2, "written/not asked", WatchState::EndedWell},
        LifeRow{"MismatchAndReplugged", Loop(), {Ends(SessionResult::Mismatch, Confirmation::Mismatch)},
                {{1000, 0, false}, {1200, 0, true}}, 2, "written/not asked", WatchState::EndedWell},
        // Confirmed after a restart in its session, and restarts once more after it.
        LifeRow{"ConfirmedAndRestartingOnceMore", Loop(), {ConfirmedAfterRestart({50, 300}, OwnRestart{100, 700})},
                {}, 1, "confirmed/confirmed", WatchState::EndedWell},
        // Without confirmation, a restart longer than the grace.
        LifeRow{"SlowRestartWithoutConfirmation", LoopWithGrace(500), {[] {
                    Scripted s = Ends(kWritten);
                    s.after = OwnRestart{0, 1500};
                    return s;
                }()},
                {}, 1, "written/not asked", WatchState::EndedWell},
        // Fails, restarts by itself, fails again...: three attempts, then it is left alone.
        LifeRow{"FailingAndRestartingByItself", Loop(), {[] {
                    Scripted s = Ends(kFailed);
                    s.after = OwnRestart{0, 300};
                    return std::deque<Scripted>(6, s);
                }()},
                {}, 3, "failed/not asked", WatchState::LeftAlone},
        // Left alone after three, then unplugged for longer than the grace: tried anew.
        LifeRow{"LeftAloneThenAwayForLong", Loop(), {[] {
                    Scripted s = Ends(kFailed);
                    s.after = OwnRestart{0, 300};
                    std::deque<Scripted> all(3, s);
                    all.push_back(Ends(kWritten));
                    return all;
                }()},
                {{3000, 0, false}, {6500, 0, true}}, 4, "written/not asked", WatchState::EndedWell},
        // A stop while it is being confirmed: written, confirmation interrupted.
        LifeRow{"StoppedDuringItsConfirmation", Loop(), {[] {
                    Scripted s = Ends(kWritten, Confirmation::Interrupted);
                    s.ms = 1000;
                    return s;
                }()},
                {}, 1, "written/interrupted", WatchState::EndedWell, 500},

        // Devices that restart after their write.
        LifeRow{"WrittenAndRestarting", Loop(), {Ends(kWritten)}, {{500, 0, false, PlugCause::Device}, {800, 0, true, PlugCause::Device}},
                1, "written/not asked", WatchState::EndedWell},
        // Unplugged after the grace: plugged in again on purpose, and written again.
        LifeRow{"WrittenAndUnpluggedAfterTheGrace", Loop(), {Ends(kWritten), Ends(kWritten)},
                {{3500, 0, false}, {4000, 0, true}}, 2, "written/not asked", WatchState::EndedWell},
        // Gone within the grace: a restart, however late it is back.
        LifeRow{"WrittenAndGoneWithinTheGraceBackLate", Loop(), {Ends(kWritten)},
                {{500, 0, false, PlugCause::Device}, {7000, 0, true, PlugCause::Device}}, 1, "written/not asked",
                WatchState::EndedWell},
        // Each device once: other devices coming and going do not bring it back.
        LifeRow{"WrittenWhileOthersComeAndGo", Loop(), {Ends(kWritten)},
                {{1000, 1, true}, {2000, 1, false}, {3000, 1, true}}, 1, "written/not asked", WatchState::EndedWell},
        // A refused device is left alone while it stays plugged in...
        LifeRow{"RefusedStaysPlugged", Loop(), {Ends(SessionResult::Refused)}, {{1000, 1, true}}, 1,
                "refused/not asked", WatchState::EndedBadly},
        // ...and taken anew once it has been replugged, even for 200 ms.
        LifeRow{"RefusedThenReplugged", Loop(), {Ends(SessionResult::Refused), Ends(kWritten)},
                {{1000, 0, false}, {1200, 0, true}}, 2, "written/not asked", WatchState::EndedWell},
        LifeRow{"FailedThenReplugged", Loop(), {Ends(kFailed), Ends(kWritten)},
                {{1000, 0, false}, {1500, 0, true}}, 2, "written/not asked", WatchState::EndedWell},
        // Unplugged during its own session (which fails for it) and back before the next pass.
        LifeRow{"UnpluggedDuringItsSession", Loop(), {Ends(kWritten), Ends(kWritten)},
                {{50, 0, false}, {80, 0, true}}, 2, "written/not asked", WatchState::EndedWell},
        // Restarted after its write, inside its own session, and seen back by the confirmation:
        // the same device, whatever version it came back with.
        LifeRow{"MismatchAfterRestartingInItsSession", Loop(), {[] {
                    Scripted s = Ends(SessionResult::Mismatch, Confirmation::Mismatch);
                    s.during = OwnRestart{50, 30};
                    return s;
                }()},
                {}, 1, "mismatch/mismatch", WatchState::EndedBadly},
        // Its loader started and the user replugs it, as told, however short the replug.
        LifeRow{"LoaderStartThenReplugged0ms", Loop(), {LoaderStart()}, {{1000, 0, false, PlugCause::Operator, true}}, 2,
                "written/not asked", WatchState::EndedWell},
        LifeRow{"LoaderStartThenReplugged200ms", Loop(), {LoaderStart()}, {{1000, 0, false}, {1200, 0, true}}, 2,
                "written/not asked", WatchState::EndedWell},
        LifeRow{"LoaderStartThenReplugged1000ms", Loop(), {LoaderStart()}, {{1000, 0, false}, {2000, 0, true}}, 2,
                "written/not asked", WatchState::EndedWell},
        // Never plugged in again: the loader start is its outcome.
        LifeRow{"LoaderStartNeverFollowedUp", Loop(), {LoaderStart()}, {}, 1, "loader started",
                WatchState::AwaitingReplug},
        // Without a loop only the first device is written.
        LifeRow{"WaitWritesOne", WatchRules{}, {Ends(kWritten)}, {{2000, 0, false}, {6000, 0, true}}, 1,
                "written/not asked", WatchState::EndedWell}),
    [](const auto& row) { return std::string(row.param.name); });

// --wait after a loader start with no replug: the run waits, and the wait's time counts from
// the session's end, so that a time-out bounds it.
TEST(DeviceWatch, WaitForADeviceWhoseLoaderWasStartedIsAWaitOfItsOwn) {
    Timeline t;  // --wait: one device, not a loop
    t.sessions[0] = {LoaderStart(), Ends(kWritten)};
    t.changes = {{3000, 0, false}};
    t.until = 5000;
    StationRun r = RunTimeline(t);
    EXPECT_FALSE(r.done) << r.Trace();  // unplugged, not yet back
    EXPECT_TRUE(r.awaiting);
    EXPECT_EQ(r.idle_since, 100u);  // the loader start's session ended then
    t.changes.push_back({5000, 0, true});
    t.until = 6000;
    r = RunTimeline(t);
    EXPECT_EQ(r.SessionsOf(0), 2) << r.Trace();
    EXPECT_TRUE(r.done);
    EXPECT_EQ(Describe(r.last.at(KeyOfDevice(0))), "written/not asked");
}

TEST(DeviceWatch, AStopEndsTheRunOnceTheRunningSessionsHaveEnded) {
    Timeline t;
    t.rules = Loop();
    t.devices = 2;
    t.sessions[0] = {[] {
        Scripted s = Ends(kWritten, Confirmation::Interrupted);
        s.ms = 1000;
        return s;
    }()};
    t.stop_at = 300;
    t.changes = {{500, 1, true}};  // plugged in after the stop: not taken
    t.plugged_at_start = {0};
    t.until = 3000;
    const StationRun r = RunTimeline(t);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.SessionsOf(0), 1);
    EXPECT_EQ(r.SessionsOf(1), 0) << r.Trace();
}

// --all --wait: device 0 fails early and is replugged while device 1 is still being written;
// it is written again before the batch ends, and its record is its own.
TEST(DeviceWatch, ReplugDuringABatchIsWrittenAgain) {
    Timeline t;
    t.rules = WaitAll();
    t.devices = 2;
    t.plugged_at_start = {0, 1};
    t.sessions[0] = {Ends(kFailed), Ends(kWritten)};
    t.sessions[1] = {[] {
        Scripted s;
        s.ms = 5000;
        return s;
    }()};
    t.changes = {{1000, 0, false}, {1300, 0, true}};
    t.until = 4000;  // device 1 still writing
    const StationRun r = RunTimeline(t);
    EXPECT_EQ(r.SessionsOf(0), 2);
    EXPECT_EQ(Describe(r.last.at(KeyOfDevice(0))), "written/not asked");
    EXPECT_FALSE(r.done);  // device 1's session runs on
}

TEST(DeviceWatch, WaitIsDoneWhenTheFirstDevicesHaveTheirOutcome) {
    Timeline t;
    t.rules = WaitAll();
    t.devices = 2;
    t.plugged_at_start = {0, 1};
    Scripted slow;
    slow.ms = 2000;
    t.sessions[1] = {slow};
    t.until = 1000;
    EXPECT_FALSE(RunTimeline(t).done);
    t.until = 2500;
    const StationRun r = RunTimeline(t);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.SessionsOf(0), 1);
    EXPECT_EQ(r.SessionsOf(1), 1);
}

TEST(DeviceWatch, OneAtATimeWithoutAll) {
    Timeline t;
    t.rules = Loop();
    t.devices = 2;
    t.plugged_at_start = {0, 1};
    Scripted long_session;
    long_session.ms = 1000;
    t.sessions = {{0, {long_session}}, {1, {long_session}}};
    t.until = 500;
    StationRun r = RunTimeline(t);
    EXPECT_EQ(r.SessionsOf(0) + r.SessionsOf(1), 1);
    t.until = 1500;  // the second starts when the first ends, without a notification
    r = RunTimeline(t);
    EXPECT_EQ(r.SessionsOf(0), 1);
    EXPECT_EQ(r.SessionsOf(1), 1);
}

TEST(DeviceWatch, AnOutcomeWithoutASessionIsNotTaken) {
    Timeline t;
    t.rules = Loop();
    t.devices = 2;
    t.plugged_at_start = {0};
    // Device 1 never had a session; device 0's second outcome comes after its session ended.
    const StationRun r = RunTimeline(t, {{50, 1}, {500, 0}});
    EXPECT_FALSE(r.last.contains(KeyOfDevice(1)));
    EXPECT_EQ(Describe(r.last.at(KeyOfDevice(0))), "written/not asked") << r.Trace();
    EXPECT_EQ(r.state.at(1), std::nullopt);
}

}  // namespace
}  // namespace ff

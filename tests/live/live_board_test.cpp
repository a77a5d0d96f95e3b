// The board's model of a station, its shift counts, its status JSON and its metrics text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "live/board.h"
#include "device/outcome.h"
#include "live/metrics.h"
#include "live/shift.h"
#include "live/status_json.h"
#include "tests/support/case_name.h"
#include "tests/support/time_zone.h"

namespace ff::live {
namespace {

using nlohmann::json;

struct ShiftCase {
    const char* name;
    std::vector<ShiftEntry> entries;
    // What the table fixes for each outcome: "confirmed" adds to written and confirmed, "written"
    // to written, "mismatch" and "not-confirmed" to both written and failed, "failed" and
    // "refused" to failed alone, "stopped" to none. The three numbers therefore need not add up to
    // the number of entries.
    std::uint64_t written, confirmed, failed;
    // The share of devices whose first counted attempt went well, empty when there is none to
    // judge. With A written and B first a mismatch, that is 1 of 2 = 0.5, and B's later success
    // does not change it.
    std::optional<double> yield;
};

class ShiftCountsTest : public testing::TestWithParam<ShiftCase> {};

TEST_P(ShiftCountsTest, CountsAttemptsAndFirstPassYield) {
    const ShiftCase& c = GetParam();
    const ShiftCounts counts = CountShift(c.entries, 7);
    EXPECT_EQ(counts.written, c.written);
    EXPECT_EQ(counts.confirmed, c.confirmed);
    EXPECT_EQ(counts.failed, c.failed);
    // Ends the test if just one side has a value, because the comparison below dereferences both.
    ASSERT_EQ(counts.first_pass_yield.has_value(), c.yield.has_value());
    if (c.yield) {
        EXPECT_DOUBLE_EQ(*counts.first_pass_yield, *c.yield);
    }
    EXPECT_EQ(counts.since_ms, 7);
}

// The case names become part of the test names, so they have to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ShiftCountsTest,
    testing::Values(
        ShiftCase{"nothing", {}, 0, 0, 0, std::nullopt},
        ShiftCase{"oneConfirmed", {{1, "A", "confirmed"}}, 1, 1, 0, 1.0},
        // Listed newest first, as the store lists them: the first attempt is the older one.
        ShiftCase{"retriedAfterFailure", {{5, "A", "confirmed"}, {2, "A", "failed"}}, 1, 1, 1, 0.0},
        ShiftCase{"twoDevicesOneBad",
                  {{1, "A", "written"}, {2, "B", "mismatch"}, {3, "B", "confirmed"}}, 3, 1, 1, 0.5},
        ShiftCase{"stoppedCountsForNothing", {{1, "A", "stopped"}, {2, "A", "confirmed"}}, 1, 1, 0, 1.0},
        ShiftCase{"refusedAndNotConfirmed", {{1, "A", "refused"}, {2, "B", "not-confirmed"}}, 1, 0, 2, 0.0},
        ShiftCase{"unidentifiedAreEachTheirOwnDevice", {{1, "", "failed"}, {2, "", "failed"}, {3, "C", "confirmed"}},
                  1, 1, 2, 1.0 / 3.0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The board reads its time from `now` through the lambda, so a test moves time by changing that
// field. There are no providers here, which makes the board count the shift by itself.
class BoardTest : public testing::Test {
protected:
    std::int64_t now = 1'797'000'000'000;
    Board board{StationFacts{"9.9.9", "ru", "line-3", "/var/lib/records.sqlite"}, {}, [this] { return now; }};

    // Returns a copy out of a fresh snapshot, so it has to be called again after each change. A
    // missing port is reported as a failure and gives a default tile, which lets the test run on.
    Tile TileAt(const std::string& port) {
        for (const Tile& t : board.State().tiles) {
            if (t.port == port) return t;
        }
        ADD_FAILURE() << "no tile for " << port;
        return {};
    }
};

TEST_F(BoardTest, TileFollowsADeviceFromIdentificationToConfirmation) {
    board.SetImage({"PRMA-10.70;", "ab12"});
    board.Identifying("1-2", "1000001");
    EXPECT_EQ(TileAt("1-2").state, TileState::Identifying);
    EXPECT_EQ(TileAt("1-2").image_version, "PRMA-10.70;");
    board.Identified("1-2", "1000001", "PRMA-10.65;");
    board.Writing("1-2", 7, 40, 12.5);
    Tile t = TileAt("1-2");
    EXPECT_EQ(t.state, TileState::Writing);
    EXPECT_EQ(t.sector, 7);
    EXPECT_EQ(t.percent, 40);
    EXPECT_EQ(t.seconds_left, 12.5);
    EXPECT_EQ(board.State().DevicesWriting(), 1);
    board.Confirming("1-2");
    EXPECT_EQ(TileAt("1-2").state, TileState::Confirming);
    // Moves time on before the result, so that last_result_ms can be told from the time at which
    // the board was made.
    now += 2000;
    board.Finished("1-2", {Result::Confirmed, "confirm", "Прошивка завершена успешно", "PRMA-10.70;", 31.5});
    t = TileAt("1-2");
    EXPECT_EQ(t.state, TileState::Confirmed);
    EXPECT_EQ(t.firmware_before, "PRMA-10.65;");
    EXPECT_EQ(t.firmware_after, "PRMA-10.70;");
    // The last progress reported was 40, so the 100 comes from the confirmed result itself.
    EXPECT_EQ(t.percent, 100);
    const BoardState s = board.State();
    EXPECT_EQ(s.DevicesWriting(), 0);
    ASSERT_EQ(s.results.size(), 1u);
    EXPECT_EQ(s.results[0].serial, "1000001");
    EXPECT_EQ(s.last_result_ms, now);
    ASSERT_TRUE(s.shift);
    EXPECT_EQ(s.shift->confirmed, 1u);
}

// Unplugging clears a tile whose result is in, its serial number included, but leaves one that is
// being written as it was, so that its outcome still has a place to go.
TEST_F(BoardTest, UnplugIdlesASettledTileButNotOneAtWork) {
    board.Identifying("1-1", "1");
    board.Finished("1-1", {Result::Failed, "write", "Прибор заблокирован", "", 0.1});
    board.Identifying("1-2", "2");
    board.Writing("1-2", 5, 10, std::nullopt);
    board.Unplugged("1-1");
    board.Unplugged("1-2");
    board.Unplugged("9-9");  // never seen: no tile made for it
    const BoardState s = board.State();
    ASSERT_EQ(s.tiles.size(), 2u);
    EXPECT_EQ(s.tiles[0].state, TileState::Idle);
    EXPECT_EQ(s.tiles[0].serial, "");
    EXPECT_EQ(s.tiles[1].state, TileState::Writing);
}

// Serials 0 to 24 are finished in turn; the newest 20 are 24 down to 5, and 0 to 4 drop out of the
// list.
TEST_F(BoardTest, KeepsTheLastTwentyResultsNewestFirst) {
    for (int i = 0; i < 25; ++i) {
        board.Identifying("1-1", std::to_string(i));
        board.Finished("1-1", {Result::Written, "write", "", "", 1});
    }
    const BoardState s = board.State();
    ASSERT_EQ(s.results.size(), Board::kResultsKept);
    EXPECT_EQ(s.results.front().serial, "24");
    EXPECT_EQ(s.results.back().serial, "5");
    EXPECT_EQ(s.shift->written, 25u);  // the shift counts all, not just the ones shown
}

// The provider has no answer at first, so the board falls back on its own count, which is 0; once
// it answers after a result, its 40 is used as it stands and not added to the board's own 1.
TEST_F(BoardTest, ShiftCountsComeFromTheProviderWhenItAnswers) {
    int asked = 0;
    Providers providers;
    providers.shift_counts = [&]() -> std::optional<ShiftCounts> {
        ++asked;
        if (asked == 1) return std::nullopt;  // the store could not be read
        return ShiftCounts{40, 38, 2, 0.95, 0};
    };
    Board b(StationFacts{}, providers, [this] { return now; });
    ASSERT_TRUE(b.State().shift);
    EXPECT_EQ(b.State().shift->written, 0u);  // counted by the board for want of the store
    b.Finished("1-1", {Result::Confirmed, "confirm", "", "", 1});
    EXPECT_EQ(b.State().shift->written, 40u);
    // Three State() calls and one result led to two questions, so the counts are kept between
    // changes and not fetched again for every snapshot.
    EXPECT_EQ(asked, 2);
}

// `seen` is the version that the waiter knows. StatusJson fills it in, and a successful wait moves
// it on, so the same variable can go straight into the next wait.
TEST_F(BoardTest, EveryChangeWakesAWaiterAndMovesTheVersionOn) {
    std::atomic<bool> stop{false};
    std::uint64_t seen = 0;
    board.StatusJson(&seen);
    EXPECT_FALSE(board.WaitForChange(seen, std::chrono::milliseconds(1), stop));
    board.Confirming("1-1");
    const std::uint64_t before = seen;
    // The change came before the wait, and the wait has no time at all, yet it is noticed:
    // versions are compared, so a change made between two waits is not lost.
    EXPECT_TRUE(board.WaitForChange(seen, std::chrono::milliseconds(0), stop));
    EXPECT_GT(seen, before);
    stop = true;
    board.Writing("1-1", 1, 1, std::nullopt);
    // A change is pending here as well, but stop goes first and the answer is false. If stop were
    // ignored, false could come only after the full hour.
    EXPECT_FALSE(board.WaitForChange(seen, std::chrono::hours(1), stop)) << "a stopped waiter must not wait";
}

TEST_F(BoardTest, StatusCarriesHostileTextsAsTextAndTheFactsOfTheStation) {
    // Holds markup, a quote, a backslash and a line feed, the characters that would break HTML or
    // JSON if copied in raw. After parsing, each field has to give back exactly this text.
    const std::string hostile = "<img src=x onerror=alert(1)>\"\\\n";
    board.SetImage({hostile, "0123456789abcdef"});
    board.Identifying("1-1", hostile);
    board.Finished("1-1", {Result::Refused, "check", hostile, "", 0});
    const json status = json::parse(*board.StatusJson());
    EXPECT_EQ(status["image"]["version"], hostile);
    EXPECT_EQ(status["tiles"][0]["serial"], hostile);
    EXPECT_EQ(status["tiles"][0]["state"], "refused");
    EXPECT_EQ(status["tiles"][0]["reason"], hostile);
    EXPECT_EQ(status["results"][0]["result"], "refused");
    EXPECT_EQ(status["language"], "ru");
    EXPECT_EQ(status["station"], "line-3");
    EXPECT_EQ(status["version"], "9.9.9");
    // A refused device counts as a failed one in the shift.
    EXPECT_EQ(status["shift"]["failed"], 1);
    // One line: an event-stream message ends at a line feed.
    EXPECT_EQ(board.StatusJson()->find('\n'), std::string::npos);
}

TEST_F(BoardTest, StatusOfTextThatIsNotUtf8IsStillJson) {
    // 0xCF opens a two-byte UTF-8 sequence, but 0xF0 cannot continue one. The JSON library throws
    // on such text by default when it writes it out, so the board has to deal with it before or
    // while writing.
    board.Identifying("1-1", std::string("\xcf\xf0\xe8", 3));
    EXPECT_TRUE(json::parse(*board.StatusJson()).is_object());
}

// Buckets are cumulative: of the durations 12 and 70, none is within 10, one is within 20 and both
// are within 90 and +Inf, with a sum of 82. The 0.2 of the failed open would otherwise show in the
// first bucket, the count and the sum.
TEST_F(BoardTest, MetricsCountWritesByResultAndStageWithAHistogramOfBegunWrites) {
    board.SetImage({"V\"1\\", "ff"});
    board.Finished("1-1", {Result::Confirmed, "confirm", "", "", 12});
    board.Finished("1-2", {Result::Confirmed, "confirm", "", "", 70});
    board.Finished("1-3", {Result::Failed, "open", "", "", 0.2});
    board.Writing("1-4", 4, 1, std::nullopt);
    const std::string text = board.Metrics();
    EXPECT_NE(text.find("# TYPE flashfeeder_writes_total counter\n"), std::string::npos);
    EXPECT_NE(text.find("flashfeeder_writes_total{result=\"confirmed\",stage=\"confirm\"} 2\n"), std::string::npos);
    EXPECT_NE(text.find("flashfeeder_writes_total{result=\"failed\",stage=\"open\"} 1\n"), std::string::npos);
    // The failed open never began a write: two durations, cumulative buckets.
    EXPECT_NE(text.find("flashfeeder_write_duration_seconds_bucket{le=\"10\"} 0\n"), std::string::npos);
    EXPECT_NE(text.find("flashfeeder_write_duration_seconds_bucket{le=\"20\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("flashfeeder_write_duration_seconds_bucket{le=\"90\"} 2\n"), std::string::npos);
    EXPECT_NE(text.find("flashfeeder_write_duration_seconds_bucket{le=\"+Inf\"} 2\n"), std::string::npos);
    EXPECT_NE(text.find("flashfeeder_write_duration_seconds_count 2\n"), std::string::npos);
    EXPECT_NE(text.find("flashfeeder_write_duration_seconds_sum 82\n"), std::string::npos);
    EXPECT_NE(text.find("flashfeeder_devices_writing 1\n"), std::string::npos);
    EXPECT_NE(text.find("image_version=\"V\\\"1\\\\\""), std::string::npos) << text;
    // The board's milliseconds divided by 1000, as this metric is in seconds.
    EXPECT_NE(text.find("flashfeeder_last_result_timestamp_seconds 1797000000\n"), std::string::npos);
    EXPECT_EQ(text.find("flashfeeder_records_waiting"), std::string::npos) << "unknown, so not shown";
}

TEST_F(BoardTest, EveryResultSeriesIsThereAtZeroBeforeTheFirstDevice) {
    // A counter that appears only with its first device makes increase() miss that device.
    const std::string text = board.Metrics();
    for (const char* result : {"confirmed", "written", "mismatch", "not-confirmed", "failed", "refused", "stopped"}) {
        for (const char* stage : {"open", "identify", "check", "write", "confirm"}) {
            const std::string line = std::string("flashfeeder_writes_total{result=\"") + result + "\",stage=\"" + stage +
                                     "\"} 0\n";
            EXPECT_NE(text.find(line), std::string::npos) << line;
        }
    }
    EXPECT_NE(text.find("flashfeeder_start_time_seconds 1797000000\n"), std::string::npos) << text;
    board.Finished("1-1", {Result::Failed, "write", "", "", 1});
    const std::string after = board.Metrics();
    EXPECT_NE(after.find("flashfeeder_writes_total{result=\"failed\",stage=\"write\"} 1\n"), std::string::npos);
    EXPECT_NE(after.find("flashfeeder_writes_total{result=\"failed\",stage=\"open\"} 0\n"), std::string::npos);
}

// Every cause is a series from the start; a name off the list counts as unknown, so no client
// can make a series of its own.
TEST_F(BoardTest, OutcomesAreCountedByTheirBoundedCause) {
    const std::string before = board.Metrics();
    for (Cause cause : kCauses) {
        const std::string line = std::string("flashfeeder_outcomes_total{cause=\"") + CauseName(cause) + "\"} 0\n";
        EXPECT_NE(before.find(line), std::string::npos) << line;
    }
    board.Finished("1-1", {Result::Failed, "write", "", "", 1, "unplugged"});
    board.Finished("1-2", {Result::Failed, "write", "", "", 1, "unplugged"});
    board.Finished("1-3", {Result::Failed, "write", "", "", 1, "no such cause"});
    const std::string after = board.Metrics();
    EXPECT_NE(after.find("flashfeeder_outcomes_total{cause=\"unplugged\"} 2\n"), std::string::npos) << after;
    EXPECT_NE(after.find("flashfeeder_outcomes_total{cause=\"unknown\"} 1\n"), std::string::npos) << after;
    EXPECT_EQ(after.find("no such cause"), std::string::npos);
    EXPECT_EQ(TileAt("1-1").cause, "unplugged");
    const auto status = nlohmann::json::parse(*board.StatusJson());
    EXPECT_EQ(status["results"][0]["cause"], "unknown");
    EXPECT_EQ(status["results"][2]["cause"], "unplugged");
}

struct ShiftStartsCase {
    const char* text;
    std::vector<int> starts;  // empty: refused
};

class ShiftStartsTest : public testing::TestWithParam<ShiftStartsCase> {};

TEST_P(ShiftStartsTest, ReadsTimesOfDay) {
    const ShiftStartsCase& c = GetParam();
    std::string error;
    const auto starts = ParseShiftStarts(c.text, error);
    if (c.starts.empty()) {
        EXPECT_FALSE(starts) << c.text;
        EXPECT_FALSE(error.empty());
    } else {
        ASSERT_TRUE(starts) << c.text << ": " << error;
        EXPECT_EQ(*starts, c.starts) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ShiftStartsTest,
                         testing::Values(ShiftStartsCase{"06:00,14:00,22:00", {360, 840, 1320}},
                                         ShiftStartsCase{"22:00 06:00, 14:00", {360, 840, 1320}},
                                         ShiftStartsCase{"00:00", {0}}, ShiftStartsCase{"23:59", {1439}},
                                         ShiftStartsCase{"24:00", {}}, ShiftStartsCase{"6:00", {}},
                                         ShiftStartsCase{"06:60", {}}, ShiftStartsCase{"", {}},
                                         ShiftStartsCase{" , ", {}}, ShiftStartsCase{"06-00", {}}),
                         [](const auto& row) { return ff::testing_support::CaseName(row.index, row.param.text); });

TEST(ShiftStart, IsTheLatestBoundaryAtOrBeforeNowInLocalTime) {
    const testing_support::InTimeZone moscow("MSK-3");  // three hours east of UTC, all year
    const std::vector<int> three = {6 * 60, 14 * 60, 22 * 60};
    // 2026-12-11T14:40:00Z is 17:40 in Moscow: the 14:00 shift, begun at 11:00Z.
    const std::int64_t now = 1'797'000'000'000;
    const std::int64_t day_start = now - (14 * 60 + 40) * 60'000LL;  // 00:00Z
    EXPECT_EQ(ShiftStartAt(now, three), day_start + 11 * 3'600'000LL);
    // 01:00 in Moscow (22:00Z the day before): the 22:00 shift of the day before, begun at 19:00Z.
    EXPECT_EQ(ShiftStartAt(day_start - 2 * 3'600'000LL, three), day_start - 5 * 3'600'000LL);
    // On a boundary: that shift; a minute before it, the one before.
    EXPECT_EQ(ShiftStartAt(day_start + 3 * 3'600'000LL, three), day_start + 3 * 3'600'000LL);
    EXPECT_EQ(ShiftStartAt(day_start + 3 * 3'600'000LL - 60'000, three), day_start - 5 * 3'600'000LL);
    // One shift a day from midnight.
    EXPECT_EQ(ShiftStartAt(now, {0}), day_start - 3 * 3'600'000LL);
}

TEST(BoardProviders, AShiftWithoutAStoreIsThisRunFromTheShiftsStart) {
    std::int64_t now = 1'797'000'000'000;
    std::int64_t shift_start = 0;  // before the run: the run's start counts
    Providers providers;
    providers.shift_start = [&](std::int64_t) { return shift_start; };
    Board b(StationFacts{}, providers, [&] { return now; });
    b.Finished("1-1", {Result::Confirmed, "confirm", "", "", 10});
    now += 60'000;
    EXPECT_EQ(b.State().shift->written, 1u);
    // A new shift began: the run's earlier results are the last shift's.
    shift_start = now - 1;
    b.Finished("1-2", {Result::Failed, "write", "", "", 10});
    const auto shift = *b.State().shift;
    EXPECT_EQ(shift.written, 0u);
    EXPECT_EQ(shift.failed, 1u);
    EXPECT_EQ(shift.since_ms, shift_start);
    // The next shift begins with no device worked on: its counts start all the same.
    const std::uint64_t before = b.State().version;
    b.Tick();
    EXPECT_EQ(b.State().version, before) << "no change while the shift goes on";
    now += 60'000;
    shift_start = now - 1;
    b.Tick();
    EXPECT_GT(b.State().version, before);
    EXPECT_EQ(b.State().shift->failed, 0u);
    EXPECT_EQ(b.State().shift->since_ms, shift_start);
}

TEST(BoardProviders, LastResultsOfTheStoreAreThereFromTheStart) {
    Providers providers;
    providers.recent_results = [] {
        std::vector<ResultLine> lines;
        for (int i = 0; i < 25; ++i) {
            lines.push_back({1'797'000'000'000 - i * 1000, "1-1", "S" + std::to_string(i), Result::Confirmed, "confirm",
                             "", "A", "B", 30});
        }
        return lines;
    };
    Board b(StationFacts{}, providers, [] { return 1'797'000'100'000; });
    auto state = b.State();
    ASSERT_EQ(state.results.size(), Board::kResultsKept);
    EXPECT_EQ(state.results.front().serial, "S0");
    EXPECT_FALSE(state.last_result_ms) << "the program's own results only";
    b.Finished("1-2", {Result::Failed, "write", "", "", 10});
    state = b.State();
    ASSERT_EQ(state.results.size(), Board::kResultsKept);
    EXPECT_EQ(state.results.front().port, "1-2");
    EXPECT_EQ(state.results.back().serial, "S18");
}

// The lambda reads `waiting` at the moment of the call, so the second scrape shows the new value
// without any change on the board. A known 0 is printed, whereas an unknown number leaves the line
// out.
TEST(BoardProviders, RecordsWaitingAreAskedAtEachScrape) {
    std::uint64_t waiting = 3;
    Providers providers;
    providers.records_waiting = [&]() -> std::optional<std::uint64_t> { return waiting; };
    Board b(StationFacts{}, providers);
    EXPECT_NE(b.Metrics().find("flashfeeder_records_waiting 3\n"), std::string::npos);
    waiting = 0;
    EXPECT_NE(b.Metrics().find("flashfeeder_records_waiting 0\n"), std::string::npos);
}

}  // namespace
}  // namespace ff::live

// Yield and repeat questions: the tallies on hand-made attempts, and the store's order feeding them.
#include <gtest/gtest.h>

#include "support/time_zone.h"

#include <algorithm>
#include <random>

#include "record_fixtures.h"
#include "records/sqlite_store.h"
#include "records/yield.h"
#include "support/temp_dir.h"

namespace ff::records {
namespace {

using testing_support::SampleRecord;

constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kNoon = 1'797'249'600'000;  // 2026-12-14T12:00:00Z

// Fills the row by position, so the values must stay in the order of AttemptRow's fields. Tests
// that do not look at the image or the station leave them at their defaults.
AttemptRow Attempt(std::string group, std::string serial, std::int64_t time_ms, std::string result,
                   std::string stage, std::string image = "PRMA-10.65;", std::string station = "line-1") {
    return {std::move(group), std::move(serial), time_ms, std::move(result), std::move(stage), std::move(image),
            std::move(station)};
}

// One group's expected tally. `attempts` and `failures` count rows; `devices`, `written`,
// `confirmed` and `first_pass` count devices, so a device written twice adds one to `written`.
struct Expected {
    std::string key;
    std::uint64_t attempts, devices, written, confirmed, first_pass;
    std::map<std::string, std::uint64_t> failures;
};

// Compares the groups in order, not as a set. The size check comes first so that no index runs
// past the shorter list; a failed ASSERT leaves this helper only, and the calling test goes on.
void ExpectGroups(const std::vector<YieldGroup>& groups, const std::vector<Expected>& expected) {
    ASSERT_EQ(groups.size(), expected.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const YieldGroup& g = groups[i];
        const Expected& e = expected[i];
        SCOPED_TRACE(e.key);
        EXPECT_EQ(g.key, e.key);
        EXPECT_EQ(g.attempts, e.attempts);
        EXPECT_EQ(g.devices, e.devices);
        EXPECT_EQ(g.written, e.written);
        EXPECT_EQ(g.confirmed, e.confirmed);
        EXPECT_EQ(g.first_pass, e.first_pass);
        EXPECT_EQ(g.failures_by_stage, e.failures);
    }
}

TEST(YieldTallyTest, CountsDevicesAndTheirFirstAttemptPerGroup) {
    YieldTally tally(YieldGrouping::Station);
    // In the order a store hands them over: by station, then device, then time.
    for (const AttemptRow& row : {
             Attempt("line-1", "1000001", 1, "failed", "write"),
             Attempt("line-1", "1000001", 2, "written", "write"),      // good at the second go
             Attempt("line-1", "1000002", 1, "confirmed", "confirm"),  // good at once, confirmed
             Attempt("line-1", "1000003", 1, "mismatch", "confirm"),
             Attempt("line-1", "1000003", 2, "mismatch", "confirm"),  // never good
             Attempt("line-2", "1000001", 3, "refused", "check"),     // the same device elsewhere: its own
             Attempt("line-2", "1000004", 1, "stopped", "open"),
             Attempt("line-2", "1000004", 2, "written", "write"),
             Attempt("line-2", "1000004", 3, "confirmed", "confirm"),
         }) {
        tally.Add(row);
    }
    const auto groups = tally.Finish();
    // In line-1 five rows cover three devices. 1000001 and 1000002 end up good, so `written` is 2,
    // but only 1000002 was good at its first attempt. In line-2 device 1000004 is written and then
    // confirmed, which counts once in each column; its first attempt was stopped, so `first_pass`
    // is 0.
    ExpectGroups(groups, {{"line-1", 5, 3, 2, 1, 1, {{"write", 1}, {"confirm", 2}}},
                          {"line-2", 4, 2, 1, 1, 0, {{"check", 1}, {"open", 1}}}});
    // The yield is first_pass over devices, here 1 of 3. A group with no devices gives 0.0 and not
    // a division by zero.
    EXPECT_DOUBLE_EQ(groups[0].FirstPassYield(), 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(groups[1].FirstPassYield(), 0.0);
    EXPECT_DOUBLE_EQ(YieldGroup{}.FirstPassYield(), 0.0);
}

using ff::testing_support::InTimeZone;

TEST(YieldTallyTest, DaysAreTheStationsLocalDays) {
    // In this POSIX notation the sign is reversed: "MSK-3" is three hours ahead of UTC. Local
    // midnight of the 14th is therefore 21:00 UTC on the 13th, fifteen hours before kNoon.
    const InTimeZone moscow("MSK-3");
    const std::int64_t local_midnight = kNoon - 15 * kHourMs;  // 2026-12-14T00:00 in Moscow
    YieldTally tally(YieldGrouping::Day);
    // By device, then time: the first device's failure is on the 13th in UTC but the 14th here.
    for (const AttemptRow& row : {
             Attempt("", "1000001", local_midnight + kHourMs, "failed", "identify"),
             Attempt("", "1000001", local_midnight + 10 * kHourMs, "written", "write"),
             Attempt("", "1000002", local_midnight - kHourMs, "written", "write"),
             Attempt("", "1000002", local_midnight + 2 * kHourMs, "failed", "write"),
             Attempt("", "1000003", local_midnight + 3 * kHourMs, "confirmed", "confirm"),
         }) {
        tally.Add(row);
    }
    // The rows reach the tally with the days mixed (14, 14, 13, 14, 14), yet come out in date
    // order. First attempts are judged within a day: 1000002 was good on the 13th, but its first
    // attempt on the 14th failed, so of that day's three devices only 1000003 counts as a first
    // pass.
    ExpectGroups(tally.Finish(), {{"2026-12-13", 1, 1, 1, 0, 1, {}},
                                  {"2026-12-14", 4, 3, 2, 1, 1, {{"identify", 1}, {"write", 1}}}});
}

TEST(RepeatFinderTest, ReportsSerialsWithMoreThanOneGoodWrite) {
    std::vector<RepeatedSerial> found;
    RepeatFinder finder([&](const RepeatedSerial& r) { return found.push_back(r), true; });
    for (const AttemptRow& row : {
             Attempt("", "", 1, "written", "write"),
             Attempt("", "", 2, "written", "write"),  // no serial number: no device to repeat
             Attempt("", "1000001", 10, "written", "write", "PRMA-10.64;", "line-1"),
             Attempt("", "1000001", 20, "failed", "write", "PRMA-10.65;", "line-2"),
             Attempt("", "1000001", 30, "confirmed", "confirm", "PRMA-10.65;", "line-2"),
             Attempt("", "1000001", 40, "written", "write", "PRMA-10.64;", "line-1"),
             Attempt("", "1000002", 10, "written", "write"),
             Attempt("", "1000002", 20, "mismatch", "confirm"),  // written once only
             Attempt("", "1000003", 5, "written", "write"),
             Attempt("", "1000003", 6, "written", "write"),
         }) {
        ASSERT_TRUE(finder.Add(row));
    }
    // A serial is complete only when another one follows or the input ends. Without Finish the
    // last one, 1000003, would not be reported.
    ASSERT_TRUE(finder.Finish());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].serial, "1000001");
    // The good writes are those at 10, 30 and 40; a confirmed attempt counts as one, and the
    // failure at 20 adds only to `attempts`. Images and stations are listed without duplicates,
    // although the first of each comes back at 40.
    EXPECT_EQ(found[0].writes, 3u);
    EXPECT_EQ(found[0].attempts, 4u);
    EXPECT_EQ(found[0].first_write_ms, 10);
    EXPECT_EQ(found[0].last_write_ms, 40);
    EXPECT_EQ(found[0].images, (std::vector<std::string>{"PRMA-10.64;", "PRMA-10.65;"}));
    EXPECT_EQ(found[0].stations, (std::vector<std::string>{"line-1", "line-2"}));
    EXPECT_EQ(found[1].serial, "1000003");
    EXPECT_EQ(found[1].writes, 2u);
}

TEST(RepeatFinderTest, StopsWhenAsked) {
    int calls = 0;
    RepeatFinder finder([&](const RepeatedSerial&) { return ++calls, false; });
    EXPECT_TRUE(finder.Add(Attempt("", "1", 1, "written", "write")));
    EXPECT_TRUE(finder.Add(Attempt("", "1", 2, "written", "write")));
    // The row for "2" completes "1", which has two good writes, so the callback runs inside this
    // call. Its false comes back as Add's result and tells the feeding loop to stop.
    EXPECT_FALSE(finder.Add(Attempt("", "2", 1, "written", "write")));
    EXPECT_EQ(calls, 1);
}

// The store hands attempts over in the order each tally needs, whatever order they were kept in.
class AttemptOrderTest : public ff::testing_support::TempDirTest {};

TEST_F(AttemptOrderTest, TheStoreFeedsEachGroupingInItsOrder) {
    std::vector<WriteRecord> kept;
    for (int n = 0; n < 60; ++n) {
        // 7919 leaves 59 when divided by 60, so the offset is 60 - n seconds for n above 0, and 0
        // for n = 0. The sixty times are all different, which leaves no ties in the order.
        WriteRecord r = SampleRecord(n % 12, kNoon + (n * 7919 % 60) * 1000);
        r.batch = n % 2 == 0 ? "WO-1" : "WO-2";
        r.result = n % 4 == 0 ? "failed" : "written";
        kept.push_back(r);
    }
    // The fixed seed gives the same shuffle on each run with the same standard library.
    std::shuffle(kept.begin(), kept.end(), std::mt19937(19));
    std::string error;
    auto store = SqliteStore::Open(dir_ / "records.sqlite", SqliteStore::Mode::CreateIfMissing, error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->AddMany(kept, error)) << error;

    for (YieldGrouping by : {YieldGrouping::Station, YieldGrouping::Image, YieldGrouping::Batch}) {
        SCOPED_TRACE(YieldGroupingName(by));
        std::vector<AttemptRow> rows;
        ASSERT_TRUE(store->ScanAttempts(AttemptOrderFor(by), {}, [&](const AttemptRow& r) { return rows.push_back(r), true; },
                                        error))
            << error;
        ASSERT_EQ(rows.size(), kept.size());
        EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const AttemptRow& a, const AttemptRow& b) {
            return std::tie(a.group, a.serial, a.time_ms) < std::tie(b.group, b.serial, b.time_ms);
        }));
        // The tally over the store's rows agrees with one over the records sorted here.
        YieldTally from_store(by);
        for (const AttemptRow& r : rows) from_store.Add(r);
        std::map<std::string, std::uint64_t> attempts_by_group;
        for (const WriteRecord& r : kept) {
            const std::string key = by == YieldGrouping::Station ? r.station
                                    : by == YieldGrouping::Image ? r.image_sha256
                                                                 : r.batch;
            attempts_by_group[key] += 1;
        }
        std::map<std::string, std::uint64_t> tallied;
        // Assigns and does not add: if rows out of order made the tally split a group in two, the
        // later part would replace the earlier one and the comparison would fail.
        for (const YieldGroup& g : from_store.Finish()) tallied[g.key] = g.attempts;
        EXPECT_EQ(tallied, attempts_by_group);
    }

    RecordFilter only_one_batch;
    only_one_batch.batch = "WO-2";
    only_one_batch.since_ms = kNoon + 10'000;
    std::size_t rows = 0;
    ASSERT_TRUE(store->ScanAttempts(AttemptOrder::Device, only_one_batch, [&](const AttemptRow& r) {
        EXPECT_GE(r.time_ms, kNoon + 10'000);
        return ++rows, true;
    }, error));
    // With the times handed to SampleRecord, the odd n from 1 to 49 qualify, which makes 25 rows.
    const auto expected = std::count_if(kept.begin(), kept.end(), [](const WriteRecord& r) {
        return r.batch == "WO-2" && r.time_ms >= kNoon + 10'000;
    });
    EXPECT_EQ(rows, static_cast<std::size_t>(expected));
    // Without this, a filter that matched nothing on both sides would pass.
    EXPECT_GT(rows, 0u);
}

}  // namespace
}  // namespace ff::records

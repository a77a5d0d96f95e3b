// Counting records by cause, and the first-pass failures by the cause of each device's first
// attempt.
#include "records/causes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace ff::records {
namespace {

WriteRecord Attempt(const std::string& id, const std::string& serial, std::int64_t time_ms, const std::string& result,
                    const std::string& cause) {
    WriteRecord r;
    r.id = id;
    r.serial = serial;
    r.time_ms = time_ms;
    r.result = result;
    r.cause = cause;
    return r;
}

std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> Counts(const std::vector<CauseCount>& counts) {
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
    for (const CauseCount& c : counts) out[c.cause] = {c.attempts, c.first_pass_failures};
    return out;
}

TEST(CauseTally, CountsAttemptsAndFirstPassFailuresByCause) {
    std::vector<WriteRecord> records = {
        // Device 1: unplugged, then written: a first-pass failure by unplugging.
        Attempt("a", "1", 1000, "failed", "unplugged"),
        Attempt("b", "1", 2000, "written", "none"),
        // Device 2: written at once, later refused: no first-pass failure.
        Attempt("c", "2", 1000, "confirmed", "none"),
        Attempt("d", "2", 3000, "failed", "refused"),
        // Device 3: busy twice.
        Attempt("e", "3", 1500, "failed", "busy"),
        Attempt("f", "3", 1600, "failed", "busy"),
        // Device 4: two attempts at the same millisecond; the id decides which was first.
        Attempt("g", "4", 1000, "refused", "image_type"),
        Attempt("h", "4", 1000, "written", "none"),
        // No serial number: counted as an attempt, no device.
        Attempt("i", "", 1000, "failed", "busy"),
    };
    const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> expected = {
        {"none", {3, 0}}, {"unplugged", {1, 1}}, {"refused", {1, 0}}, {"busy", {3, 1}}, {"image_type", {1, 1}}};
    // Whatever order the store hands them over in.
    std::mt19937 shuffle(7);
    for (int round = 0; round < 5; ++round) {
        CauseTally tally;
        for (const WriteRecord& r : records) tally.Add(r);
        EXPECT_EQ(Counts(tally.Finish()), expected) << "round " << round;
        EXPECT_EQ(tally.attempts(), records.size());
        EXPECT_EQ(tally.devices(), 4u);
        std::shuffle(records.begin(), records.end(), shuffle);
    }
}

TEST(CauseTally, MostAttemptsComeFirst) {
    CauseTally tally;
    for (int i = 0; i < 3; ++i) tally.Add(Attempt("n" + std::to_string(i), std::to_string(i), i, "written", "none"));
    tally.Add(Attempt("x", "9", 5, "failed", "unplugged"));
    const auto counts = tally.Finish();
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0].cause, "none");
    EXPECT_EQ(counts[1].cause, "unplugged");
    EXPECT_TRUE(CauseTally().Finish().empty());
}

}  // namespace
}  // namespace ff::records

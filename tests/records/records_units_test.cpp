// The pure parts of records: times as people type them, URLs as they are shown, bounds.
#include <gtest/gtest.h>

#include "support/time_zone.h"
#include <pwd.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "records/attempt_log.h"
#include "records/location.h"
#include "records/record.h"
#include "records/station.h"

namespace ff::records {
namespace {

constexpr std::int64_t kNoon = 1'797'249'600'000;  // 2026-12-14T12:00:00Z

using ff::testing_support::InTimeZone;

constexpr std::int64_t kHourMs = 3'600'000;

TEST(RecordTime, ParsesWhatPeopleTypeInTheStationsLocalTime) {
    const InTimeZone moscow("MSK-3");  // three hours east of UTC, all year
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"2026-12-14", kNoon - 15 * kHourMs},  // local midnight, 21:00 UTC the day before
        {"2026-12-14T12:00", kNoon - 3 * kHourMs},
        {"2026-12-14T15:00:00.250", kNoon + 250},
        {"2026-12-14 12:00:00Z", kNoon},
        {"2026-12-14T12:00:01.250Z", kNoon + 1250},
        {"2026-12-14T17:00+05:00", kNoon},
        {"2026-12-14T17:00+0500", kNoon},
        {"2026-12-14T07:00-05", kNoon},
        {"2026-12-14T06:30-05:30", kNoon},
        {"30m", kNoon - 30 * 60'000},
        {"12h", kNoon - 12 * kHourMs},
        {"7d", kNoon - 7 * 86'400'000},
        {"2026-02-31", std::nullopt},  // no such day: refused, not moved into March
        {"2026-13-01", std::nullopt},
        {"2026-12-14T25:00", std::nullopt},
        {"2026-12-14T12", std::nullopt},
        {"2026-12-14Zjunk", std::nullopt},
        {"2026-12-14T12:00+5", std::nullopt},
        {"2026-12-14T12:00+15:00", std::nullopt},
        {"2026-12-14T12:00+03:60", std::nullopt},
        {"yesterday", std::nullopt},
        {"-5d", std::nullopt},
        {"5w", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseTimeArgument(c.text, kNoon), c.expected) << c.text;
    EXPECT_EQ(FormatLocalDay(kNoon - 15 * kHourMs), "2026-12-14");
    EXPECT_EQ(FormatLocalDay(kNoon - 15 * kHourMs - 1), "2026-12-13");
}

TEST(RecordTime, AClockChangeIsTakenAsTheDayHasIt) {
    const InTimeZone berlin("CET-1CEST,M3.5.0,M10.5.0/3");  // clocks go 02:00 -> 03:00 on 2026-03-29
    constexpr std::int64_t kMarch29Utc = 1'774'742'400'000;  // 2026-03-29T00:00:00Z
    EXPECT_EQ(ParseTimeArgument("2026-03-29", 0), kMarch29Utc - kHourMs);          // still winter time
    EXPECT_EQ(ParseTimeArgument("2026-03-29T03:30", 0), kMarch29Utc + kHourMs + kHourMs / 2);  // summer time
    EXPECT_EQ(ParseTimeArgument("2026-03-29T02:30", 0), std::nullopt) << "no such local time that night";
    EXPECT_EQ(ParseTimeArgument("2026-03-29T02:30Z", 0), kMarch29Utc + 2 * kHourMs + kHourMs / 2);
}

TEST(RecordTime, FormatsBackToWhatItParses) {
    for (std::int64_t t : {kNoon, kNoon + 999, std::int64_t{0}, kNoon - 86'400'000 + 1}) {
        EXPECT_EQ(ParseTimeArgument(FormatUtc(t), 0), t) << FormatUtc(t);
    }
    EXPECT_EQ(FormatUtc(kNoon + 7), "2026-12-14T12:00:00.007Z");
}

// Within years 0 to 9999 the time is put together by hand; outside, by the C library.
TEST(RecordTime, FormatsEveryPartOfTheCalendar) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "1970-01-01T00:00:00.000Z"},
        {951'782'400'000, "2000-02-29T00:00:00.000Z"},             // a leap day of a year divisible by 400
        {4'107'542'399'999, "2100-02-28T23:59:59.999Z"},           // 2100 has no 29 February
        {1'798'761'599'123, "2026-12-31T23:59:59.123Z"},
        {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},        // the last time of the fast path
        {253'402'300'800'000, "10000-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto& [time_ms, text] : cases) EXPECT_EQ(FormatUtc(time_ms), text) << time_ms;
}

TEST(RecordSectors, RoundTripAndMalformedText) {
    EXPECT_EQ(SplitSectors(JoinSectors({0, 3, 17})), (std::vector<int>{0, 3, 17}));
    EXPECT_EQ(SplitSectors(""), std::vector<int>{});
    EXPECT_EQ(SplitSectors("4,x,5"), std::vector<int>{4});
    EXPECT_EQ(SplitSectors("99999999999999"), std::vector<int>{});
}

TEST(RecordsUrl, PasswordsNeverShow) {
    struct Case {
        const char* url;
        const char* masked;
    };
    const std::vector<Case> cases = {
        {"postgresql://line:s3cret@db.plant:5432/records", "postgresql://line:***@db.plant:5432/records"},
        {"postgresql://line@db.plant/records", "postgresql://line@db.plant/records"},
        {"postgresql://db.plant/records?user=line&password=s3cret&sslmode=require",
         "postgresql://db.plant/records?user=line&password=***&sslmode=require"},
        {"postgresql://line:p%40ss@db/r?password=x", "postgresql://line:***@db/r?password=***"},
        {"postgresql://line:with@at@db/r", "postgresql://line:***@db/r"},
    };
    for (const Case& c : cases) EXPECT_EQ(MaskUrl(c.url), c.masked) << c.url;
}

class RecordsLocationTest : public testing::Test {
protected:
    void SetUp() override {
        ::unsetenv(kRecordsVariable);
        ::setenv("XDG_DATA_HOME", "/data/home", 1);
    }
    void TearDown() override { ::unsetenv(kRecordsVariable); }
};

TEST_F(RecordsLocationTest, OptionThenVariableThenDataFolder) {
    RecordsLocation location;
    std::string error;
    ASSERT_TRUE(ResolveRecordsLocation(std::nullopt, location, error)) << error;
    EXPECT_EQ(location.kind, RecordsLocation::Kind::File);
    EXPECT_EQ(location.file, "/data/home/flashfeeder/records.sqlite");

    ::setenv(kRecordsVariable, "off", 1);
    ASSERT_TRUE(ResolveRecordsLocation(std::nullopt, location, error));
    EXPECT_EQ(location.kind, RecordsLocation::Kind::Off);

    ASSERT_TRUE(ResolveRecordsLocation("line.sqlite", location, error));
    EXPECT_EQ(location.kind, RecordsLocation::Kind::File);
    EXPECT_EQ(location.file, "line.sqlite");

    ASSERT_TRUE(ResolveRecordsLocation("postgresql://line@db.plant/records", location, error)) << error;
    EXPECT_EQ(location.kind, RecordsLocation::Kind::Central);
    EXPECT_EQ(location.central_url, "postgresql://line@db.plant/records");
    EXPECT_EQ(location.file, "/data/home/flashfeeder/records.sqlite");  // kept locally first
}

TEST_F(RecordsLocationTest, AnEmptyOptionIsRefusedAnEmptyVariableIsNone) {
    RecordsLocation location;
    std::string error;
    EXPECT_FALSE(ResolveRecordsLocation(std::string(), location, error));
    EXPECT_NE(error.find("empty --records"), std::string::npos) << error;
    ::setenv(kRecordsVariable, "", 1);
    error.clear();
    ASSERT_TRUE(ResolveRecordsLocation(std::nullopt, location, error)) << error;
    EXPECT_EQ(location.file, "/data/home/flashfeeder/records.sqlite");
}

TEST_F(RecordsLocationTest, BadUrlsAreRefusedWithoutTheirPassword) {
    for (const char* url : {"postgresql://line:s3cret@db.plant:port/records",
                            "postgresql://line:s3cret@db.plant/records?nosuchoption=1",
                            "postgresql://line:s3cret@[db.plant/records", "mysql://line:s3cret@db.plant/records"}) {
        RecordsLocation location;
        std::string error;
        EXPECT_FALSE(ResolveRecordsLocation(url, location, error)) << url;
        EXPECT_NE(error.find("records"), std::string::npos) << error;
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    }
}

TEST(AttemptLogBounds, KeepsLinesInOrderAndCountsTheRest) {
    AttemptLog log;
    for (std::size_t i = 0; i < AttemptLog::kMaxLines + 5; ++i) log.Add("line " + std::to_string(i));
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), AttemptLog::kMaxLines + 1);
    EXPECT_EQ(lines.front(), "line 0");
    EXPECT_EQ(lines[AttemptLog::kMaxLines - 1], "line " + std::to_string(AttemptLog::kMaxLines - 1));
    EXPECT_EQ(lines.back(), "(5 more lines not kept)");
}

TEST(AttemptLogBounds, CutsALongLineOnACharacterBoundary) {
    AttemptLog log;
    std::string cyrillic;
    while (cyrillic.size() < AttemptLog::kMaxLineBytes * 2) cyrillic += "ж";  // two bytes each
    log.Add("x" + cyrillic);  // odd offset: the limit falls inside a character
    const std::string kept = log.Lines().at(0);
    EXPECT_LE(kept.size(), AttemptLog::kMaxLineBytes + 3);
    EXPECT_EQ(kept.substr(kept.size() - 3), "…");
    EXPECT_EQ((kept.size() - 1 - 3) % 2, 0u) << "a character was split";
}

TEST(StationFactsTest, DigestAndIds) {
    const std::string abc = "abc";
    EXPECT_EQ(Sha256Hex({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string a = NewRecordId();
    const std::string b = NewRecordId();
    EXPECT_EQ(a.size(), 36u);
    EXPECT_NE(a, b);
    // Unless named, the station is the machine's name and the operator the user's.
    utsname machine{};
    ASSERT_EQ(::uname(&machine), 0);
    EXPECT_EQ(ThisStation().station, machine.nodename);
    EXPECT_EQ(ThisStation("line-3").station, "line-3");
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(ThisStation().operator_name, user->pw_name);
    EXPECT_EQ(ThisStation("line-3").operator_name, user->pw_name);
}

}  // namespace
}  // namespace ff::records

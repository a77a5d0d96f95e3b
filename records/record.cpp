/*
 * Converts the values of a record to and from text: times, time arguments and lists of sector
 * numbers. Times are milliseconds since 1970 in UTC; the local time zone matters only for printing
 * a local day and for a time argument that names no zone. ParseTimeArgument tries a span back from
 * now first, then a calendar date that Digits and UtcOffset read piece by piece. The functions
 * share no state of their own, and unreadable input gives an empty result, a "?" or a shortened
 * list.
 */
#include "records/record.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace ff::records {

// The match is exact and case-sensitive.
bool IsResultName(const std::string& name) {
    static constexpr std::array kNames = {"confirmed", "written", "mismatch", "failed", "refused", "stopped"};
    for (const char* n : kNames) {
        if (name == n) return true;
    }
    return false;
}

// Uses the wall clock, so values can be compared between machines but may jump when the clock is
// set; they are not meant for measuring durations.
std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

constexpr std::int64_t kYear10000Ms = 253'402'300'800'000;  // 10000-01-01T00:00:00Z

// `value` as `width` decimal digits at `out`.
void PutDigits(char* out, int width, unsigned value) {
    // Fills from the right: 7 in a width of 3 gives "007". Digits beyond the width are dropped, so
    // the caller has to pass a value that fits.
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

}  // namespace

std::string FormatUtc(std::int64_t time_ms) {
    // The upper bound keeps the year within the four places of the template; other times take the
    // slower path below.
    if (time_ms >= 0 && time_ms < kYear10000Ms) {
        // Reports print two of these per row for hundreds of thousands of rows: the calendar
        // arithmetic of <chrono> and digits put in place, without the C library's time zone
        // lock and format parsing.
        using namespace std::chrono;
        const sys_time<milliseconds> time{milliseconds{time_ms}};
        const sys_days day = floor<days>(time);
        const year_month_day date{day};
        const hh_mm_ss<milliseconds> clock{time - day};
        // The separators are already in place and only the digits are overwritten, so the offsets
        // used below belong to this exact layout.
        std::string text = "0000-00-00T00:00:00.000Z";
        PutDigits(&text[0], 4, static_cast<unsigned>(static_cast<int>(date.year())));
        PutDigits(&text[5], 2, static_cast<unsigned>(date.month()));
        PutDigits(&text[8], 2, static_cast<unsigned>(date.day()));
        PutDigits(&text[11], 2, static_cast<unsigned>(clock.hours().count()));
        PutDigits(&text[14], 2, static_cast<unsigned>(clock.minutes().count()));
        PutDigits(&text[17], 2, static_cast<unsigned>(clock.seconds().count()));
        PutDigits(&text[20], 3, static_cast<unsigned>(clock.subseconds().count()));
        return text;
    }
    // Division rounds toward zero, so times before 1970 are shifted to round down. For -1 this
    // gives second -1 and 999 ms, which prints as 1969-12-31T23:59:59.999Z; plain division would
    // give second 0 and -1 ms.
    const std::time_t seconds = static_cast<std::time_t>(time_ms >= 0 ? time_ms / 1000 : (time_ms - 999) / 1000);
    const int millis = static_cast<int>(time_ms - static_cast<std::int64_t>(seconds) * 1000);
    std::tm tm{};
    if (gmtime_r(&seconds, &tm) == nullptr) return "?";
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return text;
}

namespace {

// Reads exactly `digits` decimal digits at `at`.
bool Digits(const std::string& text, std::size_t at, std::size_t digits, int& value) {
    // The length is checked here, so callers may ask for digits past the end of the text and
    // simply get false. Testing each character keeps out the minus sign that from_chars would
    // accept.
    if (at + digits > text.size()) return false;
    for (std::size_t i = at; i < at + digits; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return std::from_chars(text.data() + at, text.data() + at + digits, value).ec == std::errc{};
}

std::optional<std::int64_t> ParseSpan(const std::string& text, std::int64_t now_ms) {
    // The length limit also prevents overflow: at most 11 digits stand before the unit, and
    // 99999999999 days are about 8.64e18 ms, which still fits in 64 bits.
    if (text.size() < 2 || text.size() > 12) return std::nullopt;
    std::int64_t count = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size() - 1, count);
    // The number must fill everything before the unit. "90m" passes; "2024-01-02" fails because
    // reading stops at the first dash, and then goes on to be read as a date.
    if (ec != std::errc{} || end != text.data() + text.size() - 1 || count < 0) return std::nullopt;
    std::int64_t unit = 0;
    switch (text.back()) {
        case 'm': unit = 60'000; break;
        case 'h': unit = 3'600'000; break;
        case 'd': unit = 86'400'000; break;
        default: return std::nullopt;
    }
    return now_ms - count * unit;
}

}  // namespace

namespace {

// "+03:00", "+0300", "+03", "-05:30" at `at`: the offset east of UTC in minutes.
bool UtcOffset(const std::string& text, std::size_t at, std::size_t& end, int& minutes) {
    // On false, the caller must ignore `end`, which may already have been moved.
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return false;
    const int sign = text[at] == '-' ? -1 : 1;
    int hours = 0, mins = 0;
    if (!Digits(text, at + 1, 2, hours)) return false;
    end = at + 3;
    if (end < text.size() && text[end] == ':') {
        if (!Digits(text, end + 1, 2, mins)) return false;
        end += 3;
    } else if (end < text.size()) {
        if (!Digits(text, end, 2, mins)) return false;
        end += 2;
    }
    if (hours > 14 || mins > 59) return false;
    // The sign covers the minutes too: "-05:30" gives -330, not -270.
    minutes = sign * (hours * 60 + mins);
    return true;
}

}  // namespace

std::optional<std::int64_t> ParseTimeArgument(const std::string& text, std::int64_t now_ms) {
    // A span cannot be mistaken for a date, since it ends in a letter that no accepted date ends
    // in.
    if (auto span = ParseSpan(text, now_ms)) return span;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    // The tests run from left to right, and the length is known to be at least 10 before single
    // characters are looked at.
    if (!Digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, month) ||
        text[7] != '-' || !Digits(text, 8, 2, day)) {
        return std::nullopt;
    }
    std::size_t at = 10;
    if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
        if (!Digits(text, at + 1, 2, hour) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !Digits(text, at + 4, 2, minute)) {
            return std::nullopt;
        }
        at += 6;
        if (at < text.size() && text[at] == ':') {
            if (!Digits(text, at + 1, 2, second)) return std::nullopt;
            at += 3;
            if (at < text.size() && text[at] == '.') {
                if (!Digits(text, at + 1, 3, millis)) return std::nullopt;
                at += 4;
            }
        }
    }
    // Without a zone the text means local time. "Z" or an offset switches to UTC, also directly
    // after a date without a time.
    bool local = true;
    int offset_minutes = 0;
    if (at < text.size() && text[at] == 'Z') {
        local = false;
        ++at;
    } else if (std::size_t end = 0; UtcOffset(text, at, end, offset_minutes)) {
        local = false;
        at = end;
    }
    // Anything left over makes the whole text invalid, so a typing error is not silently ignored.
    if (at != text.size()) return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;  // the rules of the day decide
    const std::time_t seconds = local ? std::mktime(&tm) : timegm(&tm);
    // Both calls normalise what does not exist (31 February; 02:30 on the night the clock moves
    // forward) into another time: such a text is refused, not moved.
    std::tm check{};
    // Comparing the result with the input also avoids relying on -1 as an error value, which is a
    // real time, one second before 1970. For 31 February the day comes back as 2 or 3, so the text
    // is refused.
    if ((local ? localtime_r(&seconds, &check) : gmtime_r(&seconds, &check)) == nullptr ||
        check.tm_mday != day || check.tm_hour != hour || check.tm_min != minute) {
        return std::nullopt;
    }
    // The offset lies east of UTC and is therefore subtracted: 03:00+03:00 becomes 00:00 UTC. It
    // is 0 for local times, which mktime has already converted.
    return (static_cast<std::int64_t>(seconds) - std::int64_t{offset_minutes} * 60) * 1000 + millis;
}

std::string FormatLocalDay(std::int64_t time_ms) {
    // Rounds down for times before 1970 as FormatUtc does, so the last millisecond before a
    // midnight stays on its own day.
    const std::time_t seconds = static_cast<std::time_t>(time_ms >= 0 ? time_ms / 1000 : (time_ms - 999) / 1000);
    std::tm tm{};
    if (localtime_r(&seconds, &tm) == nullptr) return "?";
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return text;
}

// The sectors 0, 1 and 5 become "0,1,5", and no sectors give an empty text. SplitSectors reads
// this form back.
std::string JoinSectors(const std::vector<int>& sectors) {
    std::string text;
    for (int s : sectors) {
        if (!text.empty()) text += ',';
        text += std::to_string(s);
    }
    return text;
}

std::vector<int> SplitSectors(const std::string& text) {
    std::vector<int> sectors;
    const char* at = text.data();
    const char* end = text.data() + text.size();
    while (at < end) {
        int value = 0;
        const auto [next, ec] = std::from_chars(at, end, value);
        // Reading stops at the first part that is no number and keeps what came before: "1,2,x"
        // gives 1 and 2. A number too large for int ends it in the same way.
        if (ec != std::errc{}) break;
        sectors.push_back(value);
        at = next;
        // Anything but a comma after a number ends the list, so "3;4" gives just 3. A comma at the
        // very end is accepted.
        if (at < end && *at != ',') break;
        if (at < end) ++at;
    }
    return sectors;
}

}  // namespace ff::records

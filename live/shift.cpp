/*
 * Turns a shift's finished attempts into counts and works out when a shift began. ParseShiftStarts
 * makes sorted minutes after midnight from the operator's text, and ShiftStartAt picks from them
 * the latest start not after a given time. CountShift then tallies entries in order of time; it
 * does not compare them with since_ms, so the caller passes the shift's own entries. The functions
 * share no state.
 */
#include "live/shift.h"

#include <algorithm>
#include <ctime>
#include <set>

namespace ff::live {

ShiftCounts CountShift(std::vector<ShiftEntry> entries, std::int64_t since_ms) {
    // The first-pass share depends on which attempt of a serial comes first. Entries of equal time
    // keep the order they were given in.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ShiftEntry& a, const ShiftEntry& b) { return a.time_ms < b.time_ms; });
    ShiftCounts counts;
    counts.since_ms = since_ms;
    std::set<std::string> tried;
    std::uint64_t devices = 0;
    std::uint64_t good_first = 0;
    for (const ShiftEntry& e : entries) {
        // Skipped before the serial is noted, so the next attempt on that device still counts as
        // its first.
        if (e.result == "stopped") continue;
        const bool good = e.result == "confirmed" || e.result == "written";
        // A mismatch or a not-confirmed write reached the end and yet is not good, so it adds to
        // both written and failed.
        const bool reached_end = good || e.result == "mismatch" || e.result == "not-confirmed";
        if (reached_end) ++counts.written;
        if (e.result == "confirmed") ++counts.confirmed;
        if (!good) ++counts.failed;
        // A device that could not be identified has no serial to know it by again: each such
        // attempt is a device of its own.
        if (e.serial.empty() || tried.insert(e.serial).second) {
            ++devices;
            if (good) ++good_first;
        }
    }
    // Serial A with a mismatch and then confirmed, and B written: two devices, one good at first,
    // so 0.5. Without a device the value stays unset instead of dividing by zero.
    if (devices > 0) counts.first_pass_yield = static_cast<double>(good_first) / static_cast<double>(devices);
    return counts;
}

std::optional<std::vector<int>> ParseShiftStarts(const std::string& text, std::string& error) {
    std::vector<int> starts;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find_first_of(", ", at), text.size());
        const std::string item = text.substr(at, end - at);
        at = end + 1;
        // In "06:00, 14:00" the comma and the space each end an item, which leaves an empty one
        // between them.
        if (item.empty()) continue;
        const bool shaped = item.size() == 5 && item[2] == ':' &&
                            std::all_of(item.begin(), item.end(), [](char c) { return c == ':' || (c >= '0' && c <= '9'); });
        // A wrong shape gives -1, so the one range test below refuses it along with times such as
        // 24:00.
        const int hours = shaped ? std::stoi(item.substr(0, 2)) : -1;
        const int minutes = shaped ? std::stoi(item.substr(3, 2)) : -1;
        if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) {
            error = "not a time of day HH:MM: " + item;
            return std::nullopt;
        }
        // "14:30" becomes 14 * 60 + 30 = 870.
        starts.push_back(hours * 60 + minutes);
    }
    if (starts.empty()) {
        error = "no time of day given";
        return std::nullopt;
    }
    // std::unique drops only neighbours that are equal, so the sort has to come first.
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    return starts;
}

std::int64_t ShiftStartAt(std::int64_t now_ms, const std::vector<int>& starts) {
    const std::time_t now = static_cast<std::time_t>(now_ms / 1000);
    std::tm today{};
    localtime_r(&now, &today);
    std::int64_t best = 0;
    // Yesterday's starts and today's, each through mktime so that a change of clocks between
    // midnight and the start is taken into account.
    for (int day = -1; day <= 0; ++day) {
        for (int start : starts) {
            std::tm at = today;
            // On the first of a month this gives day 0, which mktime turns into the last day of
            // the month before.
            at.tm_mday += day;
            at.tm_hour = start / 60;
            at.tm_min = start % 60;
            at.tm_sec = 0;
            // -1 lets mktime find out whether summer time holds at that moment; the value copied
            // from today may differ.
            at.tm_isdst = -1;
            const std::int64_t ms = static_cast<std::int64_t>(std::mktime(&at)) * 1000;
            // With starts 360, 840 and 1320 at 05:00, today's are all still ahead and yesterday's
            // 22:00 wins. If no start fits, the result is 0.
            if (ms <= now_ms && ms > best) best = ms;
        }
    }
    return best;
}

}  // namespace ff::live

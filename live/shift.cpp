#include "live/shift.h"

#include <algorithm>
#include <set>

namespace ff::live {

ShiftCounts CountShift(std::vector<ShiftEntry> entries, std::int64_t since_ms) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ShiftEntry& a, const ShiftEntry& b) { return a.time_ms < b.time_ms; });
    ShiftCounts counts;
    counts.since_ms = since_ms;
    std::set<std::string> tried;
    std::uint64_t devices = 0;
    std::uint64_t good_first = 0;
    for (const ShiftEntry& e : entries) {
        if (e.result == "stopped") continue;
        const bool good = e.result == "confirmed" || e.result == "written";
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
    if (devices > 0) counts.first_pass_yield = static_cast<double>(good_first) / static_cast<double>(devices);
    return counts;
}

}  // namespace ff::live

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ff::live {

// One finished attempt as the shift counts see it.
struct ShiftEntry {
    std::int64_t time_ms = 0;
    std::string serial;
    std::string result;  // confirmed, written, mismatch, not-confirmed, failed, refused, stopped
};

struct ShiftCounts {
    std::uint64_t written = 0;    // writes that reached the device's end: written or confirmed or not
    std::uint64_t confirmed = 0;  // seen back running the image's version
    std::uint64_t failed = 0;     // failed, refused, or back with another version
    // Of the devices tried this shift, the share whose first attempt went well; nothing before
    // the first device.
    std::optional<double> first_pass_yield;
    std::int64_t since_ms = 0;
};

// Counts attempts in any order; a stopped attempt counts for nothing, as the operator broke it off.
ShiftCounts CountShift(std::vector<ShiftEntry> entries, std::int64_t since_ms);

// The times of day, in minutes after local midnight, at which shifts begin: "06:00,14:00,22:00"
// (commas or spaces between, each HH:MM on a 24-hour clock). Nothing, with the reason, for any
// other text or an empty one.
std::optional<std::vector<int>> ParseShiftStarts(const std::string& text, std::string& error);

// When the shift that `now_ms` falls in began: the latest of `starts` (minutes after local
// midnight, at least one) at or before it, today or yesterday, in the local time zone.
std::int64_t ShiftStartAt(std::int64_t now_ms, const std::vector<int>& starts);

}  // namespace ff::live

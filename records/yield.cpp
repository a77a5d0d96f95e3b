/*
 * Computes yield per group and finds serials written more than once, both in a single pass over
 * attempts sorted beforehand. YieldTally and RepeatFinder each hold one open device; a row with
 * another serial, or for the tally another group, closes it and opens the next. Rows in another
 * order would split a device and count it several times. Finish closes the last device, which no
 * later row can do.
 */
#include "records/yield.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace ff::records {

std::optional<YieldGrouping> YieldGroupingNamed(const std::string& name) {
    if (name == "day") return YieldGrouping::Day;
    if (name == "image") return YieldGrouping::Image;
    if (name == "station") return YieldGrouping::Station;
    if (name == "batch") return YieldGrouping::Batch;
    return std::nullopt;
}

const char* YieldGroupingName(YieldGrouping by) {
    switch (by) {
        case YieldGrouping::Day: return "day";
        case YieldGrouping::Image: return "image";
        case YieldGrouping::Station: return "station";
        case YieldGrouping::Batch: return "batch";
    }
    return "?";
}

AttemptOrder AttemptOrderFor(YieldGrouping by) {
    switch (by) {
        // Days need no order of their own: a device's rows come oldest first, so those of one day
        // lie together.
        case YieldGrouping::Day: return AttemptOrder::Device;
        case YieldGrouping::Image: return AttemptOrder::ImageDevice;
        case YieldGrouping::Station: return AttemptOrder::StationDevice;
        case YieldGrouping::Batch: return AttemptOrder::BatchDevice;
    }
    return AttemptOrder::Device;
}

bool IsGoodResult(const std::string& result) { return result == "confirmed" || result == "written"; }

double YieldGroup::FirstPassYield() const {
    return devices == 0 ? 0.0 : static_cast<double>(first_pass) / static_cast<double>(devices);
}

namespace {

// Local midnight of the day `tm` names, `day_offset` days on.
std::int64_t LocalMidnightMs(std::tm tm, int day_offset) {
    // mktime normalizes the date, so January 32 becomes February 1. With tm_isdst at -1 it also
    // works out daylight saving itself, which keeps days of 23 or 25 hours right.
    tm.tm_mday += day_offset;
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

}  // namespace

const std::string& YieldTally::DayOf(std::int64_t time_ms) {
    // The only remembered day that can hold the time is the last one starting at or before it; its
    // end is exclusive.
    auto after = days_.upper_bound(time_ms);
    if (after != days_.begin()) {
        auto day = std::prev(after);
        if (time_ms < day->second.first) return day->second.second;
    }
    // Rounds down before 1970 too: -1 ms gives second -1, where plain division would give 0.
    const std::time_t seconds =
        static_cast<std::time_t>(time_ms >= 0 ? time_ms / 1000 : (time_ms - 999) / 1000);
    std::tm tm{};
    char label[64] = "?";
    // If the local time cannot be had, the entry covers just this millisecond under the label "?".
    std::int64_t start = time_ms;
    std::int64_t end = time_ms + 1;
    if (localtime_r(&seconds, &tm) != nullptr) {
        std::snprintf(label, sizeof label, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        // The bounds are widened to hold time_ms whatever mktime returns.
        start = std::min(LocalMidnightMs(tm, 0), time_ms);
        end = std::max(LocalMidnightMs(tm, 1), time_ms + 1);
    }
    return days_.insert_or_assign(start, std::pair{end, std::string(label)}).first->second.second;
}

// Counts the device in the group group_ still points to, so Add calls this before moving group_
// on. A device that failed once and was then confirmed adds 1 to devices, written and confirmed,
// and 0 to first_pass.
void YieldTally::CloseDevice() {
    if (!device_open_) return;
    group_->devices += 1;
    group_->written += any_good_ ? 1 : 0;
    group_->confirmed += any_confirmed_ ? 1 : 0;
    group_->first_pass += first_good_ ? 1 : 0;
    device_open_ = false;
}

void YieldTally::Add(const AttemptRow& row) {
    const std::string& key = by_ == YieldGrouping::Day ? DayOf(row.time_ms) : row.group;
    // device_open_ is tested first because group_ is null before the first row.
    if (!device_open_ || group_->key != key || serial_ != row.serial) {
        CloseDevice();
        // A day's group is met again with later devices and is then continued. Map entries do not
        // move, so group_ stays valid as groups are added.
        auto [at, added] = groups_.try_emplace(key);
        group_ = &at->second;
        if (added) {
            group_->key = key;
            group_->label = by_ == YieldGrouping::Image ? row.image_version : key;
        }
        serial_ = row.serial;
        device_open_ = true;
        first_good_ = IsGoodResult(row.result);
        any_good_ = false;
        any_confirmed_ = false;
    }
    const bool good = IsGoodResult(row.result);
    group_->attempts += 1;
    any_good_ = any_good_ || good;
    any_confirmed_ = any_confirmed_ || row.result == "confirmed";
    if (!good) group_->failures_by_stage[row.stage] += 1;
}

std::vector<YieldGroup> YieldTally::Finish() {
    CloseDevice();
    std::vector<YieldGroup> groups;
    groups.reserve(groups_.size());
    for (auto& [key, group] : groups_) groups.push_back(std::move(group));
    groups_.clear();
    group_ = nullptr;
    return groups;
}

namespace {

void KeepOnce(std::vector<std::string>& names, const std::string& name) {
    // Past the limit new names are dropped, while the counts go on.
    if (names.size() < RepeatFinder::kMaxNamesKept && std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
    }
}

}  // namespace

bool RepeatFinder::CloseSerial() {
    if (!open_) return true;
    // Cleared before `found_` runs, so a serial is not reported again by Finish after a stop.
    open_ = false;
    return current_.writes < 2 || found_(current_);
}

bool RepeatFinder::Add(const AttemptRow& row) {
    if (row.serial.empty()) return true;
    if (!open_ || current_.serial != row.serial) {
        if (!CloseSerial()) return false;
        current_ = {};
        current_.serial = row.serial;
        open_ = true;
    }
    current_.attempts += 1;
    // A failed attempt counts in `attempts` alone; times, images and stations come from good ones.
    if (!IsGoodResult(row.result)) return true;
    if (current_.writes == 0) current_.first_write_ms = row.time_ms;
    current_.writes += 1;
    current_.last_write_ms = row.time_ms;
    KeepOnce(current_.images, row.image_version);
    KeepOnce(current_.stations, row.station);
    return true;
}

bool RepeatFinder::Finish() { return CloseSerial(); }

}  // namespace ff::records

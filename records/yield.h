#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/record_store.h"

namespace ff::records {

// What a yield report is broken down by.
enum class YieldGrouping { Day, Image, Station, Batch };

// "day", "image", "station", "batch".
std::optional<YieldGrouping> YieldGroupingNamed(const std::string& name);
const char* YieldGroupingName(YieldGrouping by);
// The order in which a store hands over attempts for this grouping.
AttemptOrder AttemptOrderFor(YieldGrouping by);

// A write ended well: the image is in the device (confirmed, or written without confirmation).
bool IsGoodResult(const std::string& result);

// The stages an attempt can end in, in the order a write goes through them.
inline constexpr const char* kStageNames[] = {"open", "identify", "check", "write", "confirm"};

// The yield of one group. A device is a serial number; the attempts of one device in the group
// are ordered by time.
struct YieldGroup {
    std::string key;    // the local day, the image's SHA-256, the station or the batch
    std::string label;  // for an image its version; else the key
    std::uint64_t attempts = 0;
    std::uint64_t devices = 0;
    std::uint64_t written = 0;     // devices with at least one good attempt
    std::uint64_t confirmed = 0;   // devices with at least one confirmed attempt
    std::uint64_t first_pass = 0;  // devices whose first attempt in the group was good
    std::map<std::string, std::uint64_t> failures_by_stage;  // attempts that did not end good

    // first_pass / devices; 0 for a group without devices.
    double FirstPassYield() const;
};

// Adds up attempts handed over in AttemptOrderFor(by): every device's attempts in a group
// together, oldest first.
class YieldTally {
public:
    explicit YieldTally(YieldGrouping by) : by_(by) {}
    void Add(const AttemptRow& row);
    // The groups in the order of their keys.
    std::vector<YieldGroup> Finish();

private:
    // The local day of a time, with each day's bounds remembered: the rows of one device jump
    // back in time at every new device, and the time zone rules are costly to consult.
    const std::string& DayOf(std::int64_t time_ms);
    void CloseDevice();

    YieldGrouping by_;
    std::map<std::string, YieldGroup> groups_;
    std::map<std::int64_t, std::pair<std::int64_t, std::string>> days_;  // start -> (end, label)
    YieldGroup* group_ = nullptr;  // the open device's group
    std::string serial_;
    bool device_open_ = false;
    bool first_good_ = false;
    bool any_good_ = false;
    bool any_confirmed_ = false;
};

// A serial number written more than once.
struct RepeatedSerial {
    std::string serial;
    std::uint64_t writes = 0;    // good attempts
    std::uint64_t attempts = 0;  // all attempts
    std::int64_t first_write_ms = 0;
    std::int64_t last_write_ms = 0;
    std::vector<std::string> images;    // versions written, each once, oldest first
    std::vector<std::string> stations;  // where it was written, each once, oldest first
};

// Finds serials with more than one good attempt among attempts handed over by device
// (AttemptOrder::Device); attempts without a serial number are no device and are passed over.
class RepeatFinder {
public:
    // `found` returns false to stop.
    explicit RepeatFinder(std::function<bool(const RepeatedSerial&)> found) : found_(std::move(found)) {}
    // False once `found` asked to stop.
    bool Add(const AttemptRow& row);
    bool Finish();

    static constexpr std::size_t kMaxNamesKept = 16;

private:
    bool CloseSerial();

    std::function<bool(const RepeatedSerial&)> found_;
    RepeatedSerial current_;
    bool open_ = false;
};

}  // namespace ff::records

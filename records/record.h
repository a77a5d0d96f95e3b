#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ff::records {

// One write attempt on one device, as it is kept for later questions: which device got which
// firmware, when, at which station, with what result.
struct WriteRecord {
    std::string id;             // random UUID; shown as record_id, the name the result event uses too
    std::int64_t time_ms = 0;   // UTC, milliseconds since 1970-01-01
    std::string station;
    std::string operator_name;  // who worked the station: as configured, else the user the program ran as
    std::string batch;          // the batch or work order the device belongs to; empty when none was given
    std::string program_version;
    std::string serial;
    std::string port;
    std::string firmware_before;
    std::string image_version;
    std::string image_date;
    std::uint64_t image_length = 0;              // payload bytes
    std::optional<std::uint16_t> image_checksum;  // the checksum the image header carries
    std::string image_sha256;                    // of the payload, lowercase hex
    std::string stage;
    std::string result;  // confirmed, written, mismatch, failed, refused, stopped
    // Whether the device was seen running the image after the write: "not asked", "confirmed",
    // "mismatch", "not seen", "interrupted" (a stop while it was asked); empty in records made
    // before it was kept.
    std::string confirmation;
    std::string firmware_after;  // the version the device ran when it came back; empty when not seen
    int last_status = 0;
    std::vector<int> protected_sectors;
    std::uint32_t duration_ms = 0;
    // Why it ended so: a name from the list of causes (docs/cli.md); in records made before it was
    // kept, derived from the result where that tells it, else "unknown".
    std::string cause = "unknown";
    std::vector<std::string> log;  // the attempt's log lines, in order

    bool operator==(const WriteRecord&) const = default;
};

// Which records a listing returns; every field left empty matches all.
struct RecordFilter {
    std::optional<std::string> serial;
    std::optional<std::string> port;
    std::optional<std::int64_t> since_ms;  // inclusive
    std::optional<std::int64_t> until_ms;  // exclusive
    std::optional<std::string> result;
    std::optional<std::string> station;
    std::optional<std::string> batch;
    std::optional<std::string> image_sha256;
    std::optional<std::string> cause;
    std::optional<std::uint64_t> limit;
};

// Asked again and again during every wait of the records path; true once the run is to end.
using CancelCheck = std::function<bool()>;

// The result names a record may carry.
bool IsResultName(const std::string& name);

// "2026-12-14T08:40:00.123Z"
std::string FormatUtc(std::int64_t time_ms);
// A time as a person gives it on the command line: "2026-12-14", "2026-12-14T08:40",
// "2026-12-14T08:40:00[.123]", in the station's local time unless followed by "Z" or an offset
// ("+03:00", "+0300", "-05"); or a span back from `now_ms`: "30m", "12h", "7d". Nothing when the
// text is none of these, or names a local time that does not exist (a clock moved forward).
std::optional<std::int64_t> ParseTimeArgument(const std::string& text, std::int64_t now_ms);
std::int64_t NowMs();
// The station's local calendar day of a time: "2026-12-14".
std::string FormatLocalDay(std::int64_t time_ms);

// "3,4,7" and back; a malformed list from a database gives what could be read.
std::string JoinSectors(const std::vector<int>& sectors);
std::vector<int> SplitSectors(const std::string& text);

}  // namespace ff::records

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ff::records {

// One write attempt on one device, as it is kept for later questions: which device got which
// firmware, when, at which station, with what result.
struct WriteRecord {
    std::string id;             // random UUID, the record's identity everywhere it is copied
    std::int64_t time_ms = 0;   // UTC, milliseconds since 1970-01-01
    std::string station;
    std::string operator_name;  // the user the program ran as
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
    int last_status = 0;
    std::vector<int> protected_sectors;
    std::uint32_t duration_ms = 0;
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
    std::optional<std::uint64_t> limit;
};

// The result names a record may carry.
bool IsResultName(const std::string& name);

// "2026-12-14T08:40:00.123Z"
std::string FormatUtc(std::int64_t time_ms);
// A time as a person gives it on the command line, taken as UTC: "2026-12-14",
// "2026-12-14T08:40", "2026-12-14T08:40:00[.123][Z]", or a span back from `now_ms`: "30m",
// "12h", "7d". Nothing when the text is none of these.
std::optional<std::int64_t> ParseTimeArgument(const std::string& text, std::int64_t now_ms);
std::int64_t NowMs();

// "3,4,7" and back; a malformed list from a database gives what could be read.
std::string JoinSectors(const std::vector<int>& sectors);
std::vector<int> SplitSectors(const std::string& text);

}  // namespace ff::records

#pragma once

#include <functional>
#include <optional>
#include <string>

#include "records/record.h"

namespace ff::records {

// The few fields of one attempt that yield and repeat questions read.
struct AttemptRow {
    std::string group;  // the grouping column's value (station, image digest or batch); empty by device
    std::string serial;
    std::int64_t time_ms = 0;
    std::string result;
    std::string stage;
    std::string image_version;  // by device and by image; empty otherwise
    std::string station;        // by device and by station; empty otherwise
};

// The orders attempts can be walked in cheaply: by the grouping column, then by device, then by
// time, so that each device's attempts in a group come together, oldest first.
enum class AttemptOrder { Device, StationDevice, ImageDevice, BatchDevice };

// Where records are kept. Every call says whether it worked; a failure comes with a reason fit
// for a person, with no password in it.
class RecordStore {
public:
    virtual ~RecordStore() = default;

    // Keeps `record`. A record whose id is already kept is left as it was: adding is idempotent.
    virtual bool Add(const WriteRecord& record, std::string& error) = 0;
    // The matching records, newest first, without their log lines; `each` returns false to stop.
    virtual bool List(const RecordFilter& filter, const std::function<bool(const WriteRecord&)>& each,
                      std::string& error) = 0;
    // One record with its log lines; nothing, with `error` left empty, when there is none.
    virtual std::optional<WriteRecord> Find(const std::string& id, std::string& error) = 0;
    // The matching attempts in `order`; `each` returns false to stop. Only the time, station,
    // batch and serial parts of `filter` apply.
    virtual bool ScanAttempts(AttemptOrder order, const RecordFilter& filter,
                              const std::function<bool(const AttemptRow&)>& each, std::string& error) = 0;
    // Where the store is, for messages.
    virtual std::string Describe() const = 0;
};

// Texts from a database are outside input: each is cut to this many bytes when read.
inline constexpr std::size_t kMaxFieldBytes = 4096;
inline constexpr std::size_t kMaxLogLinesRead = 10000;

}  // namespace ff::records

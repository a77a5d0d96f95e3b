#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "records/record.h"

namespace ff::records {

// How often one cause ended an attempt.
struct CauseCount {
    std::string cause;
    std::uint64_t attempts = 0;             // attempts that ended with it
    std::uint64_t first_pass_failures = 0;  // devices whose first attempt failed with it
};

// Counts records by cause, and the first-pass yield's failures (each device's first attempt in
// the records seen, where it did not end well) by the cause of that attempt. A device is a
// serial number; records may come in any order.
class CauseTally {
public:
    void Add(const WriteRecord& record);
    // Every cause seen, most attempts first (then by name).
    std::vector<CauseCount> Finish() const;
    std::uint64_t attempts() const { return attempts_; }
    std::uint64_t devices() const { return first_.size(); }

private:
    struct First {
        std::int64_t time_ms = 0;
        std::string id;  // breaks a tie of times, so that the order records come in does not matter
        std::string cause;
        bool good = false;
    };
    std::map<std::string, std::uint64_t> by_cause_;
    std::map<std::string, First> first_;  // per serial number
    std::uint64_t attempts_ = 0;
};

}  // namespace ff::records

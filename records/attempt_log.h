#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace ff::records {

// The log lines of one attempt, as they arrive from any thread. Bounded: a device or a fault
// that floods the log cannot make a record without end.
class AttemptLog {
public:
    static constexpr std::size_t kMaxLines = 2000;
    static constexpr std::size_t kMaxLineBytes = 1000;

    void Add(const std::string& line);
    // The lines so far, and a last line that counts those left out.
    std::vector<std::string> Lines() const;

private:
    mutable std::mutex mutex_;  // guards lines_ and dropped_
    std::vector<std::string> lines_;
    std::size_t dropped_ = 0;
};

}  // namespace ff::records

#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/attempt.h"
#include "records/recorder.h"

namespace ff::records {

inline constexpr const char* kStationVariable = "FLASHFEEDER_STATION";

// The records of a front end that starts one write at a time and learns its end later (the
// window). Records go where FLASHFEEDER_RECORDS says (default: the station's file), under the
// station FLASHFEEDER_STATION names (default: the host name). The store is opened at the first
// write and kept open, so that forwarding goes on between writes.
class WriteRecording {
public:
    explicit WriteRecording(Recorder::Notice notice) : notice_(std::move(notice)) {}

    // A write begins with this payload; `log_lines_before` lines of the log are older than it.
    // A line for the log when records cannot be kept.
    std::optional<std::string> Begin(const TFirmwareVersion& version, const std::string& date_cp1251,
                                     std::span<const std::uint8_t> payload, std::size_t log_lines_before);
    // The write ended; `log` is the whole log now. A line for the log when its record could not
    // be kept.
    std::optional<std::string> End(const FoundDevice& device, const WriteResult& result,
                                   const std::vector<std::string>& log);

private:
    Recorder::Notice notice_;
    bool opened_ = false;
    bool off_ = false;
    std::unique_ptr<Recorder> recorder_;
    StationFacts station_;
    std::optional<ImageFacts> image_;
    std::size_t first_line_ = 0;
};

}  // namespace ff::records

/*
 * Turns one write at a time into a stored record, in two steps. Begin opens the store if needed
 * and keeps the facts of the image and the log position; End joins them with the outcome and the
 * write's own log lines. image_ links the two: without it End stores nothing.
 */
#include "records/write_recording.h"

#include <cstdlib>

#include "records/attempt_log.h"

namespace ff::records {

std::optional<std::string> WriteRecording::Begin(const TFirmwareVersion& version, const std::string& date_cp1251,
                                                 std::span<const std::uint8_t> payload,
                                                 std::size_t log_lines_before) {
    // Cleared before anything can fail, so an End after a failed Begin cannot record the previous
    // write's image.
    image_.reset();
    first_line_ = log_lines_before;
    std::optional<std::string> problem;
    if (!opened_) {
        opened_ = true;
        const char* station = std::getenv(kStationVariable);
        station_ = ThisStation(station != nullptr ? station : "");
        RecordsLocation location;
        std::string error;
        if (!ResolveRecordsLocation(std::nullopt, location, error)) {
            problem = error;
        } else if (location.kind == RecordsLocation::Kind::Off) {
            off_ = true;
        } else {
            recorder_ = Recorder::Open(location, true, notice_, error);
            if (!recorder_) problem = "records cannot be kept: " + error;
        }
    }
    // opened_ stays set here, so once records are off the location is not resolved again by this
    // object.
    if (off_) return std::nullopt;
    if (!recorder_) {
        // Tried again at the next write: the folder may have been made, the disk freed.
        opened_ = false;
        return problem.value_or("records cannot be kept");
    }
    image_ = FactsOfImage(version, date_cp1251, payload, std::nullopt);
    // Empty here: each path that sets `problem` leaves recorder_ null and has returned above.
    return problem;
}

std::optional<std::string> WriteRecording::End(const FoundDevice& device, const WriteResult& result,
                                               const std::vector<std::string>& log) {
    if (!recorder_ || !image_) return std::nullopt;
    // The log may have been cleared during the write: then all of it is the write's.
    const std::size_t first = first_line_ <= log.size() ? first_line_ : 0;
    AttemptLog attempt;
    for (std::size_t i = first; i < log.size(); ++i) attempt.Add(log[i]);
    const WriteRecord record = RecordOfWindowWrite(device, result, *image_, station_, attempt.Lines());
    // Dropped even if storing fails below, so a second End without a Begin adds no second record.
    image_.reset();
    std::string error;
    if (!recorder_->Record(record, error)) return "the record of this write could not be stored: " + error;
    return std::nullopt;
}

}  // namespace ff::records

/*
 * Collects an attempt's log lines under a mutex, within fixed limits, and hands them out as
 * copies.
 */
#include "records/attempt_log.h"

namespace ff::records {

void AttemptLog::Add(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (lines_.size() >= kMaxLines) {
        ++dropped_;
        return;
    }
    if (line.size() <= kMaxLineBytes) {
        lines_.push_back(line);
        return;
    }
    // Cut on a character boundary: UTF-8 continuation bytes are 10xxxxxx.
    std::size_t cut = kMaxLineBytes;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    // The mark comes on top of the limit: at three bytes in UTF-8, a cut line can take 1003.
    lines_.push_back(line.substr(0, cut) + "…");
}

std::vector<std::string> AttemptLog::Lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines = lines_;
    // Added to the copy only, so lines_ never holds the count and later calls give a fresh one.
    if (dropped_ > 0) lines.push_back("(" + std::to_string(dropped_) + " more lines not kept)");
    return lines;
}

}  // namespace ff::records

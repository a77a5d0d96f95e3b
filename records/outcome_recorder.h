#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/outcome.h"
#include "records/attempt.h"
#include "records/location.h"
#include "records/station.h"

namespace ff::records {

// Keeps each device's record the moment its outcome is known, on a thread of its own: the caller
// (a window's thread, say) hands the outcome over and never waits for a database. The store is
// opened at the first record and kept open, so that forwarding goes on between writes. A store
// that cannot be opened is tried again at the next record.
class OutcomeRecorder {
public:
    using Notice = std::function<void(const std::string&)>;

    // Records go where `location` says (Off: nowhere), made at `station`.
    OutcomeRecorder(RecordsLocation location, StationFacts station);
    // Stores what was handed over, waiting at most kStopWaitMs for a store that does not
    // answer; what is still unstored then is told on standard error.
    ~OutcomeRecorder();
    OutcomeRecorder(const OutcomeRecorder&) = delete;
    OutcomeRecorder& operator=(const OutcomeRecorder&) = delete;

    // Where to tell what happens, from the recorder's own thread: `notice` gets forwarding lines
    // and the reason of each failure; `failure` is called once, at the first record that could
    // not be kept, so that the user learns that records are not kept. Both are called with the
    // recorder's lock held: they hand the text on and return, and never call the recorder.
    // Listen(nullptr, nullptr) returns only once no call is in progress.
    void Listen(Notice notice, Notice failure);

    // Hands over the outcome of one device, with what it says of the image and the lines of its
    // attempt. Returns the record's id at once.
    std::string Submit(const SessionOutcome& outcome, const ImageFacts& image, std::vector<std::string> log);

    // Waits up to `timeout_ms` until every record handed over has been dealt with; true when so.
    bool Flush(std::uint32_t timeout_ms);

    bool off() const { return off_; }

    static constexpr std::uint32_t kStopWaitMs = 10000;

private:
    struct Shared;
    static void Work(const std::shared_ptr<Shared>& shared);

    const bool off_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace ff::records

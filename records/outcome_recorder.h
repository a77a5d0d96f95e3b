#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/outcome.h"
#include "link/text_catalog.h"
#include "records/attempt.h"
#include "records/location.h"
#include "records/station.h"

namespace ff::records {

class Recorder;

// Where a front end's records go and under which names, as the user chose: each left empty
// takes the environment's or the default (see ResolveRecordsLocation and ThisStation).
struct RecordsChoice {
    std::optional<std::string> location;  // "off", a file, or a postgresql:// URL
    std::string station;
    std::optional<std::string> operator_name;
    std::optional<std::string> batch;
    CancelCheck cancelled;  // ends every wait of the stores
};

// What the user is told of a write whose record could not be stored, with the reason; in the
// installed catalogue's language, the same in the window's log and on the command line.
inline constexpr const char* kTextRecordNotStored = FF_TEXT("запись об этой прошивке не сохранена: %1");
std::string RecordNotStoredText(const std::string& reason);

// The one recorder of both front ends. It keeps each device's record on a thread of its own:
// the window hands an outcome over (Submit) and never waits for a database; the command line
// waits for its record (Store), so that the record is kept before the result is told. The store
// is kept open, so that forwarding goes on between writes; one that could not be opened is
// tried again at the next record.
class OutcomeRecorder {
public:
    using Notice = std::function<void(const std::string&)>;

    // The one opener: records where `choice` says. With `open_now` the store is opened at once,
    // on the calling thread (a run that must not begin a write whose record could not be kept);
    // without, at the first record. Nothing, with the reason, for a choice that cannot be used
    // (`choice_refused` then set, when given) or a store that cannot be opened.
    static std::unique_ptr<OutcomeRecorder> Open(const RecordsChoice& choice, bool open_now, std::string& error,
                                                 bool* choice_refused = nullptr);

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

    // Hands over the outcome of one device and waits until its record has been dealt with: its
    // id once kept, or nothing with the reason. Records are off: nothing, no reason.
    std::optional<std::string> Store(const SessionOutcome& outcome, const ImageFacts& image,
                                     std::vector<std::string> log, std::string& error);

    // Waits up to `timeout_ms` until every record handed over has been dealt with; true when so.
    bool Flush(std::uint32_t timeout_ms);

    bool off() const { return off_; }
    const StationFacts& station() const;
    // The open store (for reading what it keeps, or where it is), or null before it was opened.
    Recorder* store() const;

    static constexpr std::uint32_t kStopWaitMs = 10000;

private:
    struct Shared;
    static void Work(const std::shared_ptr<Shared>& shared);
    static Notice NoticeTo(const std::weak_ptr<Shared>& shared);
    // Queues a record; `waited`: Store waits for its end.
    std::string Hand(WriteRecord record, bool waited);

    const bool off_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace ff::records

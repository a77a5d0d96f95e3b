#include "records/outcome_recorder.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "records/recorder.h"

namespace ff::records {

std::string RecordNotStoredText(const std::string& reason) {
    return FillIn(Translate(kTextRecordNotStored), {reason});
}

// What the caller and the recorder's thread share. The thread holds it too, so a thread left
// behind by a store that never answers outlives the recorder without using freed memory.
struct OutcomeRecorder::Shared {
    RecordsLocation location;
    StationFacts station;

    std::mutex mutex;  // guards everything below
    std::condition_variable wake;
    std::deque<WriteRecord> queue;
    bool in_hand = false;  // a record taken from the queue is being stored
    bool stop = false;
    bool worker_done = false;
    Notice notice;
    Notice failure;
    bool failure_told = false;
    // Opened once and kept; only the worker replaces a null one. Read by store() under the lock.
    std::unique_ptr<Recorder> recorder;
    // The records Store waits for, by id: nothing while pending, then the reason ("" when kept).
    std::map<std::string, std::optional<std::string>> waited;
};

// The forwarding notices go to whoever listens at the time they come.
OutcomeRecorder::Notice OutcomeRecorder::NoticeTo(const std::weak_ptr<Shared>& weak) {
    return [weak](const std::string& line) {
        if (const auto s = weak.lock()) {
            std::lock_guard notice_lock(s->mutex);
            if (s->notice) s->notice(line);
        }
    };
}

std::unique_ptr<OutcomeRecorder> OutcomeRecorder::Open(const RecordsChoice& choice, bool open_now,
                                                       std::string& error, bool* choice_refused) {
    RecordsLocation location;
    const bool usable = ResolveRecordsLocation(choice.location, location, error);
    if (choice_refused != nullptr) *choice_refused = !usable;
    if (!usable) return nullptr;
    location.cancelled = choice.cancelled;
    StationFacts station = ThisStation(choice.station);
    if (choice.operator_name) station.operator_name = *choice.operator_name;
    if (choice.batch) station.batch = *choice.batch;
    if (!open_now || location.kind == RecordsLocation::Kind::Off) {
        return std::make_unique<OutcomeRecorder>(std::move(location), std::move(station));
    }
    // Opened here, before the worker runs; the worker takes it over.
    auto recorder = std::make_unique<OutcomeRecorder>(location, std::move(station));
    auto opened = Recorder::Open(location, true, NoticeTo(recorder->shared_), error);
    if (!opened) return nullptr;
    std::lock_guard lock(recorder->shared_->mutex);
    if (!recorder->shared_->recorder) recorder->shared_->recorder = std::move(opened);
    return recorder;
}

OutcomeRecorder::OutcomeRecorder(RecordsLocation location, StationFacts station)
    : off_(location.kind == RecordsLocation::Kind::Off), shared_(std::make_shared<Shared>()) {
    shared_->location = std::move(location);
    shared_->station = std::move(station);
    if (!off_) std::thread([shared = shared_] { Work(shared); }).detach();
}

OutcomeRecorder::~OutcomeRecorder() {
    if (off_) return;
    const bool stored = Flush(kStopWaitMs);
    std::size_t left = 0;
    std::unique_ptr<Recorder> recorder;
    {
        std::unique_lock lock(shared_->mutex);
        shared_->stop = true;
        left = shared_->queue.size() + (shared_->in_hand ? 1 : 0);
        shared_->wake.notify_all();
        // Once the worker is done the store is closed here, with its last forwarding attempt
        // told to the listener, so that a program ending now does not cut that attempt off. A
        // worker held by a store that does not answer keeps it.
        if (stored && shared_->wake.wait_for(lock, std::chrono::milliseconds(kStopWaitMs),
                                             [this] { return shared_->worker_done; })) {
            recorder = std::move(shared_->recorder);
        }
    }
    recorder.reset();
    {
        std::lock_guard lock(shared_->mutex);
        shared_->notice = nullptr;
        shared_->failure = nullptr;
    }
    if (!stored) std::fprintf(stderr, "flashfeeder: %zu record(s) could not be stored in time\n", left);
}

const StationFacts& OutcomeRecorder::station() const { return shared_->station; }

Recorder* OutcomeRecorder::store() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->recorder.get();
}

void OutcomeRecorder::Listen(Notice notice, Notice failure) {
    std::lock_guard lock(shared_->mutex);
    shared_->notice = std::move(notice);
    shared_->failure = std::move(failure);
}

std::string OutcomeRecorder::Submit(const SessionOutcome& outcome, const ImageFacts& image,
                                    std::vector<std::string> log) {
    return Hand(RecordOfSession(outcome, image, shared_->station, std::move(log)), false);
}

std::optional<std::string> OutcomeRecorder::Store(const SessionOutcome& outcome, const ImageFacts& image,
                                                  std::vector<std::string> log, std::string& error) {
    error.clear();
    if (off_) return std::nullopt;
    const std::string id = Hand(RecordOfSession(outcome, image, shared_->station, std::move(log)), true);
    std::unique_lock lock(shared_->mutex);
    // The stores' own waits are bounded and end with the cancel: the worker always comes back.
    shared_->wake.wait(lock, [&] { return shared_->waited.at(id).has_value(); });
    error = *shared_->waited.at(id);
    shared_->waited.erase(id);
    if (!error.empty()) return std::nullopt;
    return id;
}

std::string OutcomeRecorder::Hand(WriteRecord record, bool waited) {
    std::string id = record.id;
    if (off_) return id;
    {
        std::lock_guard lock(shared_->mutex);
        if (waited) shared_->waited.emplace(id, std::nullopt);
        shared_->queue.push_back(std::move(record));
    }
    shared_->wake.notify_all();
    return id;
}

bool OutcomeRecorder::Flush(std::uint32_t timeout_ms) {
    if (off_) return true;
    std::unique_lock lock(shared_->mutex);
    return shared_->wake.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [this] { return shared_->queue.empty() && !shared_->in_hand; });
}

void OutcomeRecorder::Work(const std::shared_ptr<Shared>& shared) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->wake.wait(lock, [&] { return shared->stop || !shared->queue.empty(); });
        if (shared->queue.empty()) break;  // stopped, with everything stored
        WriteRecord record = std::move(shared->queue.front());
        shared->queue.pop_front();
        shared->in_hand = true;
        Recorder* recorder = shared->recorder.get();
        lock.unlock();

        std::string error;
        std::unique_ptr<Recorder> opened;
        if (recorder == nullptr) {
            opened = Recorder::Open(shared->location, true, NoticeTo(shared), error);
            recorder = opened.get();
        }
        const bool kept = recorder != nullptr && recorder->Record(record, error);

        lock.lock();
        if (opened) shared->recorder = std::move(opened);
        shared->in_hand = false;
        const auto waiter = shared->waited.find(record.id);
        if (waiter != shared->waited.end()) {
            // The one who waits tells of a failure.
            waiter->second = kept ? "" : (error.empty() ? std::string("not stored") : error);
        } else if (!kept) {
            // Told with the lock held, so that a listener that has gone (Listen with nothing)
            // is never called after.
            if (shared->notice) shared->notice(RecordNotStoredText(error));
            if (!shared->failure_told && shared->failure) {
                shared->failure_told = true;
                shared->failure(error);
            }
        }
        shared->wake.notify_all();
        // A store that could not be opened is opened again at the next record: the disk may have
        // been freed.
    }
    shared->worker_done = true;
    shared->wake.notify_all();
}

}  // namespace ff::records

#include "records/outcome_recorder.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "records/recorder.h"

namespace ff::records {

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
    Notice notice;
    Notice failure;
    bool failure_told = false;
};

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
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stop = true;
        left = shared_->queue.size() + (shared_->in_hand ? 1 : 0);
        shared_->notice = nullptr;
        shared_->failure = nullptr;
    }
    shared_->wake.notify_all();
    if (!stored) std::fprintf(stderr, "flashfeeder: %zu record(s) could not be stored in time\n", left);
}

void OutcomeRecorder::Listen(Notice notice, Notice failure) {
    std::lock_guard lock(shared_->mutex);
    shared_->notice = std::move(notice);
    shared_->failure = std::move(failure);
}

std::string OutcomeRecorder::Submit(const SessionOutcome& outcome, const ImageFacts& image,
                                    std::vector<std::string> log) {
    WriteRecord record = RecordOfSession(outcome, image, shared_->station, std::move(log));
    std::string id = record.id;
    if (off_) return id;
    {
        std::lock_guard lock(shared_->mutex);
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
    std::unique_ptr<Recorder> recorder;
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->wake.wait(lock, [&] { return shared->stop || !shared->queue.empty(); });
        if (shared->queue.empty()) break;  // stopped, with everything stored
        WriteRecord record = std::move(shared->queue.front());
        shared->queue.pop_front();
        shared->in_hand = true;
        lock.unlock();

        std::string error;
        if (!recorder) {
            // Forwarding notices go to whoever listens at the time they come.
            recorder = Recorder::Open(
                shared->location, true,
                [weak = std::weak_ptr<Shared>(shared)](const std::string& line) {
                    if (const auto s = weak.lock()) {
                        std::lock_guard notice_lock(s->mutex);
                        if (s->notice) s->notice(line);
                    }
                },
                error);
        }
        const bool kept = recorder && recorder->Record(record, error);

        lock.lock();
        shared->in_hand = false;
        if (!kept) {
            // Told with the lock held, so that a listener that has gone (Listen with nothing)
            // is never called after.
            if (shared->notice) shared->notice("the record of this write could not be stored: " + error);
            if (!shared->failure_told && shared->failure) {
                shared->failure_told = true;
                shared->failure(error);
            }
        }
        shared->wake.notify_all();
        if (!recorder) continue;  // opened again at the next record: the disk may have been freed
    }
}

}  // namespace ff::records

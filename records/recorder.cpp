/*
 * Stores a record locally and lets one forwarding pass at a time copy what is still unconfirmed to
 * the central store. Open builds the stores and may start a thread on ForwardLoop, which sleeps
 * until Record or the destructor sets a flag under wake_mutex_ and signals it. Forward reads a
 * batch from the local store, adds it centrally and then marks it, in that order, so a failure
 * between the steps leads to a repeat, not a loss. The destructor joins the thread before the
 * stores it uses are destroyed.
 */
#include "records/recorder.h"

namespace ff::records {

std::unique_ptr<Recorder> Recorder::Open(const RecordsLocation& location, bool forward_in_background,
                                         Notice notice, std::string& error) {
    if (location.kind == RecordsLocation::Kind::Off) {
        error = "records are off";
        return nullptr;
    }
    auto local = SqliteStore::Open(location.file, SqliteStore::Mode::CreateIfMissing, error, location.cancelled);
    if (!local) return nullptr;
    std::unique_ptr<PostgresStore> central;
    if (location.kind == RecordsLocation::Kind::Central) central = std::make_unique<PostgresStore>(location.central_url, location.cancelled);
    std::unique_ptr<Recorder> recorder(new Recorder(std::move(local), std::move(central), std::move(notice)));
    if (recorder->central_ && forward_in_background) {
        recorder->work_ = true;  // records left over from earlier runs go first
        recorder->forwarder_ = std::thread([r = recorder.get()] { r->ForwardLoop(); });
    }
    return recorder;
}

Recorder::~Recorder() {
    if (forwarder_.joinable()) {
        {
            std::lock_guard lock(wake_mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        forwarder_.join();
    }
}

bool Recorder::Record(const WriteRecord& record, std::string& error) {
    if (!local_->Add(record, error)) return false;
    if (forwarder_.joinable()) {
        {
            std::lock_guard lock(wake_mutex_);
            work_ = true;
        }
        wake_.notify_all();
    }
    return true;
}

ForwardResult Recorder::Forward() {
    std::lock_guard lock(forward_mutex_);
    ForwardResult result;
    if (!central_) {
        result.error = "no central records database configured";
        return result;
    }
    std::vector<WriteRecord> batch;
    while (true) {
        // An empty batch with no error is the normal end. Marked records drop out of the next
        // read, so 450 waiting records go as 200, 200 and 50, and a fourth read finds none.
        if (!local_->Unforwarded(kBatch, batch, result.error) || batch.empty()) break;
        if (!central_->AddMany(batch, result.error)) break;
        std::vector<std::string> ids;
        for (const WriteRecord& r : batch) ids.push_back(r.id);
        // Should this fail, the records go again later and the central database keeps them once.
        if (!local_->MarkForwarded(ids, result.error)) break;
        result.forwarded += ids.size();
    }
    std::string count_error;
    // A failed count is reported only when nothing went wrong earlier, so the first cause is kept.
    if (!local_->CountUnforwarded(result.waiting, count_error) && result.error.empty()) result.error = count_error;
    const bool away = !result.error.empty();
    // central_away_ starts false, so a first pass that succeeds says nothing and one that fails
    // gives notice; repeated failures stay quiet.
    if (notice_ && away != central_away_) {
        notice_(away ? "records: the central database is not reachable; records are kept on this station and "
                       "forwarded later: " + result.error
                     : "records: the central database is reachable again; forwarding resumed");
    }
    central_away_ = away;
    return result;
}

void Recorder::ForwardLoop() {
    bool last_failed = false;
    while (true) {
        bool stopping = false;
        bool new_records = false;
        {
            std::unique_lock lock(wake_mutex_);
            const auto ready = [this] { return work_ || stop_; };
            if (last_failed) {
                wake_.wait_for(lock, std::chrono::milliseconds(kRetryMs), ready);
            } else {
                wake_.wait(lock, ready);
            }
            // work_ is taken and cleared before the pass starts: a record kept while Forward runs
            // sets it again and gets another pass.
            new_records = work_;
            work_ = false;
            stopping = stop_;
        }
        // Stopping just after a failed attempt, with nothing new: another attempt would only
        // hold up the program's end by a connection time-out.
        if (stopping && last_failed && !new_records) return;
        last_failed = !Forward().error.empty();
        if (stopping) return;
    }
}

}  // namespace ff::records

#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "records/location.h"
#include "records/postgres_store.h"
#include "records/sqlite_store.h"

namespace ff::records {

// What a forwarding pass did.
struct ForwardResult {
    std::uint64_t forwarded = 0;  // records the central database now confirms
    std::uint64_t waiting = 0;    // records still only on this station
    std::string error;            // why forwarding stopped early; empty when all went
};

// The records of one program: each is kept in the station's store before anything else, then,
// with a central database, forwarded from there, in the background, until the central database
// confirms it. A record forwarded twice (a crash between the central commit and the local
// note) is kept once, by its id.
class Recorder {
public:
    // Lines about forwarding for the user (the central database went away or came back).
    using Notice = std::function<void(const std::string&)>;

    // Opens the station's store; with a central database, starts forwarding when
    // `forward_in_background` is set. Nothing, with the reason, when the store cannot be used.
    static std::unique_ptr<Recorder> Open(const RecordsLocation& location, bool forward_in_background,
                                          Notice notice, std::string& error);
    // Makes one last forwarding attempt, then stops.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Keeps `record` in the station's store; true once it is there.
    bool Record(const WriteRecord& record, std::string& error);
    // Forwards every record not yet confirmed, now, on the calling thread.
    ForwardResult Forward();

    SqliteStore& local() { return *local_; }
    // The central store, or null.
    PostgresStore* central() { return central_.get(); }

    // Between forwarding attempts while the central database is away.
    static constexpr std::uint32_t kRetryMs = 30000;
    static constexpr std::size_t kBatch = 200;

private:
    Recorder(std::unique_ptr<SqliteStore> local, std::unique_ptr<PostgresStore> central, Notice notice)
        : local_(std::move(local)), central_(std::move(central)), notice_(std::move(notice)) {}
    void ForwardLoop();

    std::unique_ptr<SqliteStore> local_;
    std::unique_ptr<PostgresStore> central_;
    Notice notice_;

    std::mutex forward_mutex_;  // one forwarding pass at a time
    bool central_away_ = false;  // guarded by forward_mutex_: notices only on a change

    std::mutex wake_mutex_;  // guards the two flags below
    std::condition_variable wake_;
    bool work_ = false;
    bool stop_ = false;
    std::thread forwarder_;
};

}  // namespace ff::records

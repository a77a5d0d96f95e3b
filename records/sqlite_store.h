#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "records/record_store.h"

struct sqlite3;

namespace ff::records {

// The station's own records: one SQLite file in WAL mode, shared safely by every program of the
// station that writes at the same time. It also knows which of its records have reached the
// central database.
class SqliteStore final : public RecordStore {
public:
    // CreateIfMissing is for writing, MustExist for reading: each gets the caching that suits it.
    enum class Mode { CreateIfMissing, MustExist };

    // Opens (or makes) the file and brings its schema up to date; nothing, with the reason, when
    // the file cannot be used or was written by a newer program. CreateIfMissing is for writing:
    // a file this program may not write is refused here, before any device is touched. While
    // another program holds the file, a call waits up to kBusyTimeoutMs, and no longer once
    // `cancelled` says so, but for a record being kept: that one waits up to
    // kStoppedRecordWaitMs more, as it is a device's that was already handled.
    static std::unique_ptr<SqliteStore> Open(const std::filesystem::path& file, Mode mode, std::string& error,
                                             CancelCheck cancelled = {});
    ~SqliteStore() override;
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    // Records handed in while another is being committed are kept together in the next
    // transaction: a station finishing many devices at once syncs the file once for all of them.
    bool Add(const WriteRecord& record, std::string& error) override;
    bool List(const RecordFilter& filter, const std::function<bool(const WriteRecord&)>& each,
              std::string& error) override;
    std::optional<WriteRecord> Find(const std::string& id, std::string& error) override;
    bool ScanAttempts(AttemptOrder order, const RecordFilter& filter,
                      const std::function<bool(const AttemptRow&)>& each, std::string& error) override;
    std::string Describe() const override { return file_.string(); }

    // True when a record could be written now; else false with the reason.
    bool CheckWritable(std::string& error);

    static constexpr int kBusyTimeoutMs = 15000;
    static constexpr int kBusyStepMs = 20;
    static constexpr int kStoppedRecordWaitMs = 2000;

    // Many records in one transaction (loading, benchmarks); ids already kept are left alone.
    bool AddMany(const std::vector<WriteRecord>& records, std::string& error);
    // Up to `limit` records, oldest first, with their log lines, that the central database has
    // not confirmed yet.
    bool Unforwarded(std::size_t limit, std::vector<WriteRecord>& out, std::string& error);
    bool MarkForwarded(const std::vector<std::string>& ids, std::string& error);
    bool CountUnforwarded(std::uint64_t& count, std::string& error);
    // Records handed to this store and committed since it was opened, and the transactions
    // that committed them.
    struct AddCounts {
        std::uint64_t records = 0;
        std::uint64_t transactions = 0;
    };
    AddCounts Counts();

private:
    SqliteStore(sqlite3* db, std::filesystem::path file, CancelCheck cancelled)
        : db_(db), file_(std::move(file)), cancelled_(std::move(cancelled)) {}
    // SQLite's busy handler: another sleep while the file is held, unless too long or cancelled
    // (outside keeping records).
    static int OnBusy(void* self, int tries);
    bool UseWal(std::string& error);
    bool UseCacheFor(Mode mode, std::string& error);
    bool Migrate(std::string& error);
    bool Exec(const char* sql, std::string& error);
    bool InsertLocked(const WriteRecord& record, std::string& error);
    // One transaction for all of `records`; nothing is kept when one cannot be.
    bool AddTogether(const std::vector<const WriteRecord*>& records, std::string& error);
    // A record handed to Add, waiting for the transaction that keeps it.
    struct PendingAdd {
        const WriteRecord* record = nullptr;
        bool done = false;  // guarded by group_mutex_
        bool ok = false;
        std::string error;
    };
    // Keeps the records of `group`, telling each whether it was kept.
    void KeepGroup(const std::vector<PendingAdd*>& group);
    bool ReadLogLocked(WriteRecord& record, std::string& error);
    std::string Failure(const std::string& what) const;

    std::mutex mutex_;  // one statement at a time on db_
    sqlite3* db_;
    std::filesystem::path file_;
    const CancelCheck cancelled_;  // set once, before the handler can run
    AddCounts counts_;             // guarded by mutex_
    // Guarded by mutex_ (the busy handler runs under it): a transaction keeping records is
    // under way, and the busy handler's try at which it first saw the run cancelled.
    bool keeping_records_ = false;
    int cancelled_at_try_ = -1;

    std::mutex group_mutex_;  // guards the three below
    std::condition_variable group_done_;
    std::vector<PendingAdd*> waiting_;
    bool committing_ = false;
};

}  // namespace ff::records

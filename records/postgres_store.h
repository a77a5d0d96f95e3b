#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "records/record_store.h"

struct pg_conn;
struct pg_result;

namespace ff::records {

class PostgresParams;

// The central records of many stations, in PostgreSQL. A record's id makes adding it
// idempotent, so a station may send a record again after any failure and it is kept once.
// The connection is made when first needed and made again after a failure: the server may be
// away for hours and come back.
//
// No wait is unbounded and none is deaf to `cancelled`: a connection attempt has
// kConnectTimeoutS (or the URL's own connect_timeout) for every host and address of the URL
// together, every answer
// kReplyTimeoutMs, and each wait looks at `cancelled` every kPollStepMs. After an attempt that
// ran out of time, connecting fails at once for kPauseAfterTimeoutMs.
class PostgresStore final : public RecordStore {
public:
    static constexpr int kConnectTimeoutS = 5;
    static constexpr int kReplyTimeoutMs = 30000;
    static constexpr int kMigrationReplyMs = 600000;
    static constexpr int kPollStepMs = 50;
    static constexpr int kPauseAfterTimeoutMs = 20000;

    explicit PostgresStore(std::string url, CancelCheck cancelled = {}, int connect_timeout_s = kConnectTimeoutS);
    ~PostgresStore() override;
    PostgresStore(const PostgresStore&) = delete;
    PostgresStore& operator=(const PostgresStore&) = delete;

    // Connects (if not connected) and brings the schema up to date.
    bool Connect(std::string& error);

    bool Add(const WriteRecord& record, std::string& error) override;
    bool List(const RecordFilter& filter, const std::function<bool(const WriteRecord&)>& each,
              std::string& error) override;
    std::optional<WriteRecord> Find(const std::string& id, std::string& error) override;
    bool ScanAttempts(AttemptOrder order, const RecordFilter& filter,
                      const std::function<bool(const AttemptRow&)>& each, std::string& error) override;
    std::string Describe() const override;

    // Adds every record, with its log lines, in one transaction; all or none.
    bool AddMany(const std::vector<WriteRecord>& records, std::string& error);

private:
    using Clock = std::chrono::steady_clock;
    using Result = std::unique_ptr<pg_result, void (*)(pg_result*)>;
    enum class Wait { Ready, TimedOut, Cancelled, Failed };

    bool Cancelled() const;
    bool ConnectLocked(std::string& error);
    bool MigrateLocked(std::string& error);
    bool InsertLocked(const WriteRecord& record, std::string& error);
    // Until the socket is ready for `events`, the deadline passes or the run is cancelled.
    Wait WaitSocket(short events, Clock::time_point deadline);
    // Sends what is queued and waits until a result can be read without blocking.
    bool AwaitReply(const std::string& what, int timeout_ms, std::string& error);
    // Gives up the connection after a failed wait; always false, with the reason in `error`.
    bool Abandon(Wait wait, const std::string& what, int waited_ms, std::string& error);
    // One exchange; its result (the first failure among several), or null with `error` set and
    // the connection dropped.
    Result Run(const std::string& sql, PostgresParams* params, std::string& error, int timeout_ms = kReplyTimeoutMs);
    bool Command(const std::string& sql, std::string& error, int timeout_ms = kReplyTimeoutMs);
    bool Stream(const std::string& sql, PostgresParams& params, const std::string& what,
                const std::function<bool(const pg_result*)>& each, std::string& error);
    std::string Failure(const std::string& what) const;
    void DropConnection();

    std::mutex mutex_;  // one exchange at a time on conn_, and the time-out memory below
    std::string url_;
    const CancelCheck cancelled_;
    int connect_timeout_s_;
    pg_conn* conn_ = nullptr;
    std::optional<Clock::time_point> last_timeout_;  // when the last connection attempt ran out of time
    std::string last_timeout_error_;
};

}  // namespace ff::records

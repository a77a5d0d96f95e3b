#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "records/record_store.h"

struct pg_conn;

namespace ff::records {

// The central records of many stations, in PostgreSQL. A record's id makes adding it
// idempotent, so a station may send a record again after any failure and it is kept once.
// The connection is made when first needed and made again after a failure: the server may be
// away for hours and come back.
class PostgresStore final : public RecordStore {
public:
    explicit PostgresStore(std::string url, int connect_timeout_s = 10);
    ~PostgresStore() override;
    PostgresStore(const PostgresStore&) = delete;
    PostgresStore& operator=(const PostgresStore&) = delete;

    // Connects (if not connected) and brings the schema up to date.
    bool Connect(std::string& error);

    bool Add(const WriteRecord& record, std::string& error) override;
    bool List(const RecordFilter& filter, const std::function<bool(const WriteRecord&)>& each,
              std::string& error) override;
    std::optional<WriteRecord> Find(const std::string& id, std::string& error) override;
    std::string Describe() const override;

    // Adds every record, with its log lines, in one transaction; all or none.
    bool AddMany(const std::vector<WriteRecord>& records, std::string& error);

private:
    bool ConnectLocked(std::string& error);
    bool MigrateLocked(std::string& error);
    bool InsertLocked(const WriteRecord& record, std::string& error);
    bool Command(const char* sql, std::string& error);
    std::string Failure(const std::string& what) const;
    void DropConnection();

    std::mutex mutex_;  // one exchange at a time on conn_
    std::string url_;
    int connect_timeout_s_;
    pg_conn* conn_ = nullptr;
};

}  // namespace ff::records

#include "records/postgres_store.h"

#include <libpq-fe.h>

#include <array>

#include "records/location.h"
#include "records/schema.h"

namespace ff::records {
namespace {

constexpr const char* kColumns =
    "id, time_ms, station, operator, program_version, serial, port, firmware_before, image_version, "
    "image_date, image_length, image_checksum, image_sha256, stage, result, last_status, "
    "protected_sectors, duration_ms";
// Any number both station programs agree on: it serialises their schema changes.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7215530914)";

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string Cut(const char* text) {
    if (text == nullptr) return {};
    std::string s(text);
    if (s.size() > kMaxFieldBytes) s.resize(kMaxFieldBytes);
    return s;
}

std::int64_t Number(const PGresult* r, int row, int column) {
    const char* text = PQgetvalue(r, row, column);
    try {
        return text != nullptr && text[0] != '\0' ? std::stoll(text) : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

WriteRecord ReadRecord(const PGresult* r, int row) {
    WriteRecord w;
    w.id = Cut(PQgetvalue(r, row, 0));
    w.time_ms = Number(r, row, 1);
    w.station = Cut(PQgetvalue(r, row, 2));
    w.operator_name = Cut(PQgetvalue(r, row, 3));
    w.program_version = Cut(PQgetvalue(r, row, 4));
    w.serial = Cut(PQgetvalue(r, row, 5));
    w.port = Cut(PQgetvalue(r, row, 6));
    w.firmware_before = Cut(PQgetvalue(r, row, 7));
    w.image_version = Cut(PQgetvalue(r, row, 8));
    w.image_date = Cut(PQgetvalue(r, row, 9));
    w.image_length = static_cast<std::uint64_t>(std::max<std::int64_t>(0, Number(r, row, 10)));
    if (!PQgetisnull(r, row, 11)) w.image_checksum = static_cast<std::uint16_t>(Number(r, row, 11));
    w.image_sha256 = Cut(PQgetvalue(r, row, 12));
    w.stage = Cut(PQgetvalue(r, row, 13));
    w.result = Cut(PQgetvalue(r, row, 14));
    w.last_status = static_cast<int>(Number(r, row, 15));
    w.protected_sectors = SplitSectors(Cut(PQgetvalue(r, row, 16)));
    w.duration_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(Number(r, row, 17), 0, UINT32_MAX));
    return w;
}

// A text[] literal: every element quoted, quotes and backslashes escaped.
std::string ArrayLiteral(const std::vector<std::string>& items) {
    std::string text = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += ',';
        text += '"';
        for (char c : items[i]) {
            if (c == '"' || c == '\\') text += '\\';
            text += c;
        }
        text += '"';
    }
    return text + "}";
}

// Parameters as libpq takes them: texts, with null where a value is absent.
class Params {
public:
    void Add(std::string text) { values_.push_back(std::move(text)), nulls_.push_back(false); }
    void AddNull() { values_.emplace_back(), nulls_.push_back(true); }
    int size() const { return static_cast<int>(values_.size()); }
    const char* const* data() {
        pointers_.clear();
        for (std::size_t i = 0; i < values_.size(); ++i) pointers_.push_back(nulls_[i] ? nullptr : values_[i].c_str());
        return pointers_.data();
    }

private:
    std::vector<std::string> values_;
    std::vector<bool> nulls_;
    std::vector<const char*> pointers_;
};

}  // namespace

PostgresStore::PostgresStore(std::string url, int connect_timeout_s)
    : url_(std::move(url)), connect_timeout_s_(connect_timeout_s) {}

PostgresStore::~PostgresStore() { DropConnection(); }

std::string PostgresStore::Describe() const { return MaskUrl(url_); }

void PostgresStore::DropConnection() {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
}

std::string PostgresStore::Failure(const std::string& what) const {
    std::string why = conn_ != nullptr ? MaskUrlIn(Trimmed(PQerrorMessage(conn_)), url_) : "not connected";
    return what + " (records database " + MaskUrl(url_) + "): " + why;
}

bool PostgresStore::Connect(std::string& error) {
    std::lock_guard lock(mutex_);
    return ConnectLocked(error);
}

bool PostgresStore::ConnectLocked(std::string& error) {
    if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) return true;
    DropConnection();
    const std::string timeout = std::to_string(connect_timeout_s_);
    // Defaults first: what the URL itself says wins.
    const std::array<const char*, 5> keys = {"connect_timeout", "application_name", "options", "dbname", nullptr};
    const std::array<const char*, 5> values = {timeout.c_str(), "flashfeeder", "-c statement_timeout=60000",
                                               url_.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys.data(), values.data(), 1);
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
        error = Failure("cannot connect");
        DropConnection();
        return false;
    }
    // Server notices ("already exists, skipping") are no news for the user: library code prints nothing.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    if (!MigrateLocked(error)) {
        DropConnection();
        return false;
    }
    return true;
}

bool PostgresStore::Command(const char* sql, std::string& error) {
    Result r(PQexec(conn_, sql), &PQclear);
    const auto status = PQresultStatus(r.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return true;
    error = Failure(std::string("cannot run ") + std::string(sql).substr(0, std::string(sql).find(' ')));
    return false;
}

bool PostgresStore::MigrateLocked(std::string& error) {
    auto fail = [&] {
        Result(PQexec(conn_, "ROLLBACK"), &PQclear);
        return false;
    };
    if (!Command("BEGIN", error)) return false;
    if (!Command(kMigrationLock, error) ||
        !Command("CREATE TABLE IF NOT EXISTS schema_info (version INTEGER NOT NULL)", error)) {
        return fail();
    }
    Result version_row(PQexec(conn_, "SELECT coalesce(max(version), 0) FROM schema_info"), &PQclear);
    if (PQresultStatus(version_row.get()) != PGRES_TUPLES_OK || PQntuples(version_row.get()) != 1) {
        error = Failure("cannot read the schema version");
        return fail();
    }
    const int version = static_cast<int>(Number(version_row.get(), 0, 0));
    if (version > kSchemaVersion) {
        error = NewerSchemaError(MaskUrl(url_), version);
        return fail();
    }
    for (int to = version + 1; to <= kSchemaVersion; ++to) {
        for (const std::string& step : MigrationTo(to, Dialect::Postgres)) {
            if (!Command(step.c_str(), error)) return fail();
        }
    }
    if (version < kSchemaVersion) {
        const std::string set = "DELETE FROM schema_info; INSERT INTO schema_info (version) VALUES (" +
                                std::to_string(kSchemaVersion) + ")";
        if (!Command(set.c_str(), error)) return fail();
    }
    return Command("COMMIT", error) || fail();
}

bool PostgresStore::InsertLocked(const WriteRecord& r, std::string& error) {
    Params p;
    p.Add(r.id);
    p.Add(std::to_string(r.time_ms));
    p.Add(r.station);
    p.Add(r.operator_name);
    p.Add(r.program_version);
    p.Add(r.serial);
    p.Add(r.port);
    p.Add(r.firmware_before);
    p.Add(r.image_version);
    p.Add(r.image_date);
    p.Add(std::to_string(r.image_length));
    if (r.image_checksum) {
        p.Add(std::to_string(*r.image_checksum));
    } else {
        p.AddNull();
    }
    p.Add(r.image_sha256);
    p.Add(r.stage);
    p.Add(r.result);
    p.Add(std::to_string(r.last_status));
    p.Add(JoinSectors(r.protected_sectors));
    p.Add(std::to_string(r.duration_ms));
    const std::string insert = std::string("INSERT INTO records (") + kColumns +
                               ") VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17,$18)"
                               " ON CONFLICT (id) DO NOTHING";
    Result added(PQexecParams(conn_, insert.c_str(), p.size(), nullptr, p.data(), nullptr, nullptr, 0), &PQclear);
    if (PQresultStatus(added.get()) != PGRES_COMMAND_OK) {
        error = Failure("cannot store record " + r.id);
        return false;
    }
    if (std::string(PQcmdTuples(added.get())) != "1" || r.log.empty()) return true;  // kept already
    Params lines;
    lines.Add(r.id);
    lines.Add(ArrayLiteral(r.log));
    Result logged(PQexecParams(conn_,
                               "INSERT INTO record_log (record_id, line_no, line) "
                               "SELECT $1, n, line FROM unnest($2::text[]) WITH ORDINALITY AS t (line, n)",
                               lines.size(), nullptr, lines.data(), nullptr, nullptr, 0),
                  &PQclear);
    if (PQresultStatus(logged.get()) != PGRES_COMMAND_OK) {
        error = Failure("cannot store the log of record " + r.id);
        return false;
    }
    return true;
}

bool PostgresStore::Add(const WriteRecord& record, std::string& error) { return AddMany({record}, error); }

bool PostgresStore::AddMany(const std::vector<WriteRecord>& records, std::string& error) {
    std::lock_guard lock(mutex_);
    if (!ConnectLocked(error)) return false;
    if (!Command("BEGIN", error)) {
        DropConnection();
        return false;
    }
    for (const WriteRecord& r : records) {
        if (!InsertLocked(r, error)) {
            Result(PQexec(conn_, "ROLLBACK"), &PQclear);
            if (PQstatus(conn_) != CONNECTION_OK) DropConnection();
            return false;
        }
    }
    if (!Command("COMMIT", error)) {
        // Whether the commit reached the server is unknown: sending again is safe by the id.
        DropConnection();
        return false;
    }
    return true;
}

bool PostgresStore::List(const RecordFilter& filter, const std::function<bool(const WriteRecord&)>& each,
                         std::string& error) {
    std::string sql = std::string("SELECT ") + kColumns + " FROM records WHERE true";
    Params p;
    auto add = [&](const char* condition, std::optional<std::string> value) {
        if (!value) return;
        p.Add(std::move(*value));
        sql += std::string(" AND ") + condition + std::to_string(p.size());
    };
    add("serial = $", filter.serial);
    add("port = $", filter.port);
    add("result = $", filter.result);
    add("station = $", filter.station);
    if (filter.since_ms) add("time_ms >= $", std::to_string(*filter.since_ms));
    if (filter.until_ms) add("time_ms < $", std::to_string(*filter.until_ms));
    sql += " ORDER BY time_ms DESC, id";
    if (filter.limit) sql += " LIMIT " + std::to_string(*filter.limit);
    std::lock_guard lock(mutex_);
    if (!ConnectLocked(error)) return false;
    // Rows one at a time: a listing of millions never sits in memory whole.
    if (PQsendQueryParams(conn_, sql.c_str(), p.size(), nullptr, p.data(), nullptr, nullptr, 0) != 1 ||
        PQsetSingleRowMode(conn_) != 1) {
        error = Failure("cannot list records");
        DropConnection();
        return false;
    }
    bool wanted = true;
    bool ok = true;
    while (PGresult* raw = PQgetResult(conn_)) {
        Result r(raw, &PQclear);
        const auto status = PQresultStatus(r.get());
        if (status == PGRES_SINGLE_TUPLE) {
            if (wanted) wanted = each(ReadRecord(r.get(), 0));
        } else if (status != PGRES_TUPLES_OK) {
            error = Failure("cannot list records");
            ok = false;
        }
    }
    return ok;
}

std::optional<WriteRecord> PostgresStore::Find(const std::string& id, std::string& error) {
    std::lock_guard lock(mutex_);
    if (!ConnectLocked(error)) return std::nullopt;
    Params p;
    p.Add(id);
    const std::string sql = std::string("SELECT ") + kColumns + " FROM records WHERE id = $1";
    Result r(PQexecParams(conn_, sql.c_str(), 1, nullptr, p.data(), nullptr, nullptr, 0), &PQclear);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        error = Failure("cannot read record " + id);
        return std::nullopt;
    }
    if (PQntuples(r.get()) == 0) return std::nullopt;
    WriteRecord record = ReadRecord(r.get(), 0);
    p.Add(std::to_string(kMaxLogLinesRead));
    Result lines(PQexecParams(conn_, "SELECT line FROM record_log WHERE record_id = $1 ORDER BY line_no LIMIT $2",
                              2, nullptr, p.data(), nullptr, nullptr, 0),
                 &PQclear);
    if (PQresultStatus(lines.get()) != PGRES_TUPLES_OK) {
        error = Failure("cannot read the log of record " + id);
        return std::nullopt;
    }
    for (int i = 0; i < PQntuples(lines.get()); ++i) record.log.push_back(Cut(PQgetvalue(lines.get(), i, 0)));
    return record;
}

}  // namespace ff::records

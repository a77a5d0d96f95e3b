/*
 * Keeps write records in PostgreSQL through libpq's non-blocking interface, so that waits on the
 * socket end at a deadline or on cancellation. A public call takes the mutex, lets ConnectLocked
 * reuse or open the connection and bring the schema up to date, then sends its SQL through Run,
 * Command or Stream. These wait in AwaitReply, which polls through WaitSocket and hands a failed
 * wait to Abandon, where the connection is dropped. An error reported by the server as a result
 * leaves the connection open, so code inside a transaction must roll back. The next call after a
 * dropped connection connects again.
 */
#include "records/postgres_store.h"

#include <libpq-fe.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <charconv>
#include <thread>

#include "records/location.h"
#include "records/schema.h"

namespace ff::records {

using Params = PostgresParams;

// Parameters as libpq takes them: texts, with null where a value is absent.
class PostgresParams {
public:
    // values_ and nulls_ grow together, one entry each per parameter, so after an Add the new
    // parameter's placeholder number is size().
    void Add(std::string text) { values_.push_back(std::move(text)), nulls_.push_back(false); }
    void AddNull() { values_.emplace_back(), nulls_.push_back(true); }
    int size() const { return static_cast<int>(values_.size()); }
    // Rebuilds the pointer list on each call, because adding a value can move the strings. The
    // result points into this object and holds until the next Add, AddNull or data().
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

namespace {

// The order is a contract: ReadRecord reads these 22 columns by position, 0 to 21, and
// InsertLocked binds them as $1 to $22. A new column must be put at the same place in all three.
constexpr const char* kColumns =
    "record_id, time_ms, station, operator, program_version, serial, port, firmware_before, image_version, "
    "image_date, image_length, image_checksum, image_sha256, stage, result, last_status, "
    "protected_sectors, duration_ms, confirmation, firmware_after, batch, cause";
// Any number both station programs agree on: it serialises their schema changes.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7215530914)";

using Clock = std::chrono::steady_clock;

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Limits a text to kMaxFieldBytes bytes, so that an oversized value in the shared table cannot
// fill memory here. libpq gives an empty string for an SQL null, so null and empty read alike.
std::string Cut(const char* text) {
    if (text == nullptr) return {};
    std::string s(text);
    if (s.size() > kMaxFieldBytes) s.resize(kMaxFieldBytes);
    return s;
}

// Reads an integer from libpq's text form. Null, empty, non-numeric and out-of-range values all
// give 0, so a caller that must tell null from 0 has to ask PQgetisnull first.
std::int64_t Number(const PGresult* r, int row, int column) {
    const char* text = PQgetvalue(r, row, column);
    try {
        return text != nullptr && text[0] != '\0' ? std::stoll(text) : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

// Builds a record from one row selected with kColumns. The log lines are in another table and stay
// empty here; Find adds them.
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
    // The column is signed and the field is not: without the floor at 0 a stored -1 would turn
    // into a huge length.
    w.image_length = static_cast<std::uint64_t>(std::max<std::int64_t>(0, Number(r, row, 10)));
    // Null means that no checksum was recorded, which must stay distinct from a checksum of 0.
    if (!PQgetisnull(r, row, 11)) w.image_checksum = static_cast<std::uint16_t>(Number(r, row, 11));
    w.image_sha256 = Cut(PQgetvalue(r, row, 12));
    w.stage = Cut(PQgetvalue(r, row, 13));
    w.result = Cut(PQgetvalue(r, row, 14));
    w.last_status = static_cast<int>(Number(r, row, 15));
    w.protected_sectors = SplitSectors(Cut(PQgetvalue(r, row, 16)));
    w.duration_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(Number(r, row, 17), 0, UINT32_MAX));
    w.confirmation = Cut(PQgetvalue(r, row, 18));
    w.firmware_after = Cut(PQgetvalue(r, row, 19));
    w.batch = Cut(PQgetvalue(r, row, 20));
    w.cause = Cut(PQgetvalue(r, row, 21));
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


// The filter as conditions on numbered parameters.
std::string ConditionsOf(const RecordFilter& filter, Params& p) {
    std::string sql = " WHERE true";
    auto add = [&](const char* condition, std::optional<std::string> value) {
        if (!value) return;
        // The value is added before the number is written, so size() is already this parameter's
        // own number.
        p.Add(std::move(*value));
        sql += std::string(" AND ") + condition + std::to_string(p.size());
    };
    add("serial = $", filter.serial);
    add("station = $", filter.station);
    add("batch = $", filter.batch);
    add("image_sha256 = $", filter.image_sha256);
    add("cause = $", filter.cause);
    if (filter.since_ms) add("time_ms >= $", std::to_string(*filter.since_ms));
    // The upper bound is exclusive, so adjoining periods that share a boundary do not count a
    // record twice.
    if (filter.until_ms) add("time_ms < $", std::to_string(*filter.until_ms));
    return sql;
}

// libpq of this generation has no cancel request that can be bounded or abandoned: PQcancel
// waits for the server to close its side. It runs on a thread nothing waits for, one at a time,
// so a server that never answers holds only that thread.
void SendCancelRequest(pg_conn* conn) {
    static std::atomic<bool> sending{false};
    // PQgetCancel copies what the request needs, so the thread never touches `conn` and the caller
    // may finish the connection at once.
    PGcancel* cancel = PQgetCancel(conn);
    if (cancel == nullptr) return;
    // exchange claims the single slot in one step. A caller that finds it taken frees its own
    // request and sends nothing.
    if (sending.exchange(true)) {
        PQfreeCancel(cancel);
        return;
    }
    std::thread([cancel] {
        char why[256];
        PQcancel(cancel, why, sizeof why);
        PQfreeCancel(cancel);
        sending = false;
    }).detach();
}

}  // namespace

namespace {

// The connect_timeout a URL sets itself, in seconds; libpq's rule: below 2 counts as 2.
std::optional<int> UrlConnectTimeout(const std::string& url) {
    PQconninfoOption* options = PQconninfoParse(url.c_str(), nullptr);
    if (options == nullptr) return std::nullopt;
    std::optional<int> seconds;
    for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (o->val == nullptr || std::string(o->keyword) != "connect_timeout") continue;
        const std::string text = o->val;
        int value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Only a whole positive number counts: "10" gives 10 and "1" gives 2, while "0", "-1" and
        // "5s" leave the result empty, so the constructor's own time-out applies.
        if (ec == std::errc{} && end == text.data() + text.size() && value > 0) seconds = std::max(value, 2);
    }
    PQconninfoFree(options);
    return seconds;
}

}  // namespace

// connect_timeout_s_ is worked out from url_, not from the moved-from parameter. This relies on
// url_ being declared before it in the class, since members are initialised in declaration order.
PostgresStore::PostgresStore(std::string url, CancelCheck cancelled, int connect_timeout_s)
    : url_(std::move(url)),
      cancelled_(std::move(cancelled)),
      connect_timeout_s_(UrlConnectTimeout(url_).value_or(connect_timeout_s)) {}

PostgresStore::~PostgresStore() { DropConnection(); }

std::string PostgresStore::Describe() const { return MaskUrl(url_); }

void PostgresStore::DropConnection() {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
}

bool PostgresStore::Cancelled() const { return cancelled_ && cancelled_(); }

// Takes the reason from the connection itself, so it must be called before DropConnection;
// afterwards it can say no more than "not connected".
std::string PostgresStore::Failure(const std::string& what) const {
    std::string why = conn_ != nullptr ? MaskUrlIn(Trimmed(PQerrorMessage(conn_)), url_) : "not connected";
    return what + " (records database " + MaskUrl(url_) + "): " + why;
}

// Polls in slices of at most kPollStepMs so that cancellation is noticed soon: with 120 ms left it
// polls for 50 ms, then looks at `cancelled` and the deadline again. An interrupted or empty poll
// just goes round once more. Ready can also mean an error or hang-up on the socket; the libpq call
// that follows reports it.
PostgresStore::Wait PostgresStore::WaitSocket(short events, Clock::time_point deadline) {
    while (true) {
        if (Cancelled()) return Wait::Cancelled;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Wait::TimedOut;
        pollfd fd{PQsocket(conn_), events, 0};
        if (fd.fd < 0) return Wait::Failed;
        const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, kPollStepMs)));
        if (ready > 0) return Wait::Ready;
        if (ready < 0 && errno != EINTR) return Wait::Failed;
    }
}

// A reply may still arrive on a connection whose wait failed and would be taken for the next
// query's answer, so the connection is not reused. The reason is composed first, because Failure
// reads it from conn_. `waited_ms` serves the message alone: 30000 reads as "30 s".
bool PostgresStore::Abandon(Wait wait, const std::string& what, int waited_ms, std::string& error) {
    if (wait == Wait::Cancelled) {
        error = what + " (records database " + MaskUrl(url_) + "): stopped";
    } else if (wait == Wait::TimedOut) {
        error = what + " (records database " + MaskUrl(url_) + "): no answer within " +
                std::to_string(waited_ms / 1000) + " s";
    } else {
        error = Failure(what);
    }
    // A query the server may still be running is asked to end; the open transaction dies with
    // the connection either way.
    if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_ACTIVE) {
        SendCancelRequest(conn_);
    }
    DropConnection();
    return false;
}

// One deadline covers both sending and waiting. On success PQgetResult will not block; on failure
// Abandon has already dropped conn_, so callers must not use it further.
bool PostgresStore::AwaitReply(const std::string& what, int timeout_ms, std::string& error) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        const int flushed = PQflush(conn_);
        if (flushed == 0) break;
        if (flushed < 0) return Abandon(Wait::Failed, what, timeout_ms, error);
        // Readability is awaited during sending too: a server blocked on output of its own may
        // stop reading until that output is taken, and both sides would then wait for each other.
        const Wait wait = WaitSocket(POLLIN | POLLOUT, deadline);
        if (wait != Wait::Ready) return Abandon(wait, what, timeout_ms, error);
        if (PQconsumeInput(conn_) != 1) return Abandon(Wait::Failed, what, timeout_ms, error);
    }
    while (PQisBusy(conn_) == 1) {
        const Wait wait = WaitSocket(POLLIN, deadline);
        if (wait != Wait::Ready) return Abandon(wait, what, timeout_ms, error);
        if (PQconsumeInput(conn_) != 1) return Abandon(Wait::Failed, what, timeout_ms, error);
    }
    return true;
}

// Null `params` selects the simple protocol, which accepts several statements separated by
// semicolons; with parameters just one statement is allowed. The time-out applies to each result
// in turn, not to their sum. A non-null result may still be a server error, so callers check its
// status.
PostgresStore::Result PostgresStore::Run(const std::string& sql, Params* params, std::string& error,
                                         int timeout_ms) {
    const std::string what = "cannot run " + sql.substr(0, sql.find(' '));
    const int sent = params == nullptr
                         ? PQsendQuery(conn_, sql.c_str())
                         : PQsendQueryParams(conn_, sql.c_str(), params->size(), nullptr, params->data(), nullptr,
                                             nullptr, 0);
    if (sent != 1) {
        Abandon(Wait::Failed, what, timeout_ms, error);
        return {nullptr, &PQclear};
    }
    // Every result of the exchange is read; the first failure among them is its answer.
    Result answer(nullptr, &PQclear);
    // libpq accepts no new command until PQgetResult has returned null, so the loop goes on
    // reading even after a failure.
    while (true) {
        if (!AwaitReply(what, timeout_ms, error)) return {nullptr, &PQclear};
        PGresult* raw = PQgetResult(conn_);
        if (raw == nullptr) break;
        Result r(raw, &PQclear);
        const auto status = PQresultStatus(r.get());
        const bool failed = status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK;
        // The first result is kept unless a later one fails. If a DELETE succeeds and the INSERT
        // after it fails, the INSERT's error becomes the answer.
        if (!answer || (failed && PQresultStatus(answer.get()) != PGRES_FATAL_ERROR)) answer = std::move(r);
    }
    if (!answer) error = Failure(what);
    return answer;
}

// For statements whose rows do not matter. PGRES_TUPLES_OK counts as success because the advisory
// lock is taken with a SELECT. After a server error an open transaction stays open and failed
// until the caller rolls it back.
bool PostgresStore::Command(const std::string& sql, std::string& error, int timeout_ms) {
    Result r = Run(sql, nullptr, error, timeout_ms);
    if (!r) return false;
    const auto status = PQresultStatus(r.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return true;
    error = Failure("cannot run " + sql.substr(0, sql.find(' ')));
    return false;
}

bool PostgresStore::Connect(std::string& error) {
    std::lock_guard lock(mutex_);
    return ConnectLocked(error);
}

// Needs mutex_ held, like the other methods that use conn_. The mutex is not recursive, so code
// already under it calls this method and not Connect.
bool PostgresStore::ConnectLocked(std::string& error) {
    // PQstatus tells the last known state without asking the server. A connection lost while idle
    // is noticed by the next exchange, which fails, and the call after that reconnects.
    if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) return true;
    DropConnection();
    if (Cancelled()) {
        error = "cannot connect (records database " + MaskUrl(url_) + "): stopped";
        return false;
    }
    // A server that let the last attempt run out of time is given a rest: the next attempt
    // within the pause fails at once with the same reason, so that one program end, one sync or
    // one write never waits for two time-outs.
    if (last_timeout_ && Clock::now() - *last_timeout_ < std::chrono::milliseconds(kPauseAfterTimeoutMs)) {
        error = last_timeout_error_;
        return false;
    }
    const std::string timeout = std::to_string(connect_timeout_s_);
    // Defaults first: what the URL itself says wins.
    const std::array<const char*, 5> keys = {"connect_timeout", "application_name", "options", "dbname", nullptr};
    // The server's statement limit of 25 s is shorter than kReplyTimeoutMs (30 s), so an overlong
    // query normally comes back as an ordinary error and the connection survives.
    const std::array<const char*, 5> values = {timeout.c_str(), "flashfeeder", "-c statement_timeout=25000",
                                               url_.c_str(), nullptr};
    // The final 1 makes libpq expand dbname as a connection string; its settings override the
    // entries placed before it.
    conn_ = PQconnectStartParams(keys.data(), values.data(), 1);
    if (conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD) {
        error = Failure("cannot connect");
        DropConnection();
        return false;
    }
    // libpq leaves the time-out of a polled connection to its caller: every host and every
    // address of the URL share this one.
    const auto deadline = Clock::now() + std::chrono::seconds(connect_timeout_s_);
    // libpq asks for the first wait to be made as if PQconnectPoll had returned
    // PGRES_POLLING_WRITING.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) {
            error = Failure("cannot connect");
            DropConnection();
            return false;
        }
        const Wait wait = WaitSocket(state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
        if (wait == Wait::TimedOut) {
            last_timeout_ = Clock::now();
            Abandon(wait, "cannot connect", connect_timeout_s_ * 1000, error);
            // Copied after Abandon has composed the text, so that attempts during the pause repeat
            // the full reason.
            last_timeout_error_ = error;
            return false;
        }
        if (wait != Wait::Ready) return Abandon(wait, "cannot connect", connect_timeout_s_ * 1000, error);
        state = PQconnectPoll(conn_);
    }
    last_timeout_.reset();
    // Without this, sending a large query could block inside libpq, beyond the reach of the
    // deadline and `cancelled`. It is also why AwaitReply has to flush.
    if (PQsetnonblocking(conn_, 1) != 0) {
        error = Failure("cannot connect");
        DropConnection();
        return false;
    }
    // Server notices ("already exists, skipping") are no news for the user: library code prints nothing.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    // A connection is kept only once its schema is current, so the early return above need not
    // check the schema again.
    if (!MigrateLocked(error)) {
        DropConnection();
        return false;
    }
    return true;
}

// Runs as one transaction: PostgreSQL rolls back table changes too, so a failed step leaves the
// former schema and version together.
bool PostgresStore::MigrateLocked(std::string& error) {
    auto fail = [&] {
        if (conn_ != nullptr) {
            // The rollback's own error goes to a separate string, so that the caller still sees
            // the first reason. conn_ is null here if the failed wait already dropped it.
            std::string ignored;
            Command("ROLLBACK", ignored);
        }
        return false;
    };
    if (!Command("BEGIN", error)) return false;
    // The lock comes before the version is read, so a program that waited for another's migration
    // then sees its result and does not repeat the steps. It is released when the transaction
    // ends.
    if (!Command(kMigrationLock, error, kMigrationReplyMs) ||
        !Command("CREATE TABLE IF NOT EXISTS schema_info (version INTEGER NOT NULL)", error)) {
        return fail();
    }
    // A freshly created, empty table has no maximum; coalesce turns that into version 0, from
    // which all steps are run.
    Result version_row = Run("SELECT coalesce(max(version), 0) FROM schema_info", nullptr, error);
    if (!version_row) return fail();
    if (PQresultStatus(version_row.get()) != PGRES_TUPLES_OK || PQntuples(version_row.get()) != 1) {
        error = Failure("cannot read the schema version");
        return fail();
    }
    const int version = static_cast<int>(Number(version_row.get(), 0, 0));
    // A schema newer than this program knows is refused and left untouched.
    if (version > kSchemaVersion) {
        error = NewerSchemaError(MaskUrl(url_), version);
        return fail();
    }
    if (version < kSchemaVersion) {
        // Indexes over a large central table take their time: the server's statement limit is
        // lifted for this transaction, and the wait for each step is longer.
        if (!Command("SET LOCAL statement_timeout = 0", error)) return fail();
        // Steps run in sequence, one version at a time: from stored version 1 to a kSchemaVersion
        // of 3, the steps for 2 run first and then those for 3.
        for (int to = version + 1; to <= kSchemaVersion; ++to) {
            for (const std::string& step : MigrationTo(to, Dialect::Postgres)) {
                if (!Command(step, error, kMigrationReplyMs)) return fail();
            }
        }
        // Deleting before inserting leaves exactly one version row.
        const std::string set = "DELETE FROM schema_info; INSERT INTO schema_info (version) VALUES (" +
                                std::to_string(kSchemaVersion) + ")";
        if (!Command(set, error)) return fail();
    }
    return Command("COMMIT", error) || fail();
}

// Must run inside the caller's transaction: the record and its log are two statements, and only
// the transaction keeps one from being stored without the other. On failure the caller rolls back.
bool PostgresStore::InsertLocked(const WriteRecord& r, std::string& error) {
    Params p;
    // The parameters are numbered by the order of these calls, which must follow kColumns; an
    // absent value still takes its place through AddNull.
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
    p.Add(r.confirmation);
    p.Add(r.firmware_after);
    p.Add(r.batch);
    p.Add(r.cause);
    const std::string insert = std::string("INSERT INTO records (") + kColumns +
                               ") VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17,$18,$19,$20,$21,$22)"
                               " ON CONFLICT (record_id) DO NOTHING";
    Result added = Run(insert, &p, error);
    if (!added) return false;
    if (PQresultStatus(added.get()) != PGRES_COMMAND_OK) {
        error = Failure("cannot store record " + r.id);
        return false;
    }
    // The affected row count is "0" when the id already existed. The log was stored with the
    // record then, so adding it again would repeat its lines.
    if (std::string(PQcmdTuples(added.get())) != "1" || r.log.empty()) return true;  // kept already
    Params lines;
    lines.Add(r.id);
    lines.Add(ArrayLiteral(r.log));
    Result logged = Run("INSERT INTO record_log (record_id, line_no, line) "
                        "SELECT $1, n, line FROM unnest($2::text[]) WITH ORDINALITY AS t (line, n)",
                        &lines, error);
    if (!logged) return false;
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
        // Dropping the connection here makes the next call connect afresh, for instance after the
        // server closed an idle one.
        DropConnection();
        return false;
    }
    for (const WriteRecord& r : records) {
        if (!InsertLocked(r, error)) {
            if (conn_ != nullptr) {
                std::string ignored;
                Command("ROLLBACK", ignored);
            }
            // The null test is repeated because the ROLLBACK itself may have run out of time and
            // dropped the connection.
            if (conn_ != nullptr && PQstatus(conn_) != CONNECTION_OK) DropConnection();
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

// `each` runs with mutex_ held, so it must not call back into this store. Rows may already have
// been handed over when an error ends the query: a false return does not mean that nothing was
// delivered.
bool PostgresStore::Stream(const std::string& sql, Params& params, const std::string& what,
                           const std::function<bool(const PGresult*)>& each, std::string& error) {
    // Rows one at a time: a listing of millions never sits in memory whole.
    if (PQsendQueryParams(conn_, sql.c_str(), params.size(), nullptr, params.data(), nullptr, nullptr, 0) != 1 ||
        PQsetSingleRowMode(conn_) != 1) {
        return Abandon(Wait::Failed, what, kReplyTimeoutMs, error);
    }
    bool wanted = true;
    bool ok = true;
    while (true) {
        if (!AwaitReply(what, kReplyTimeoutMs, error)) return false;
        PGresult* raw = PQgetResult(conn_);
        if (raw == nullptr) break;
        Result r(raw, &PQclear);
        const auto status = PQresultStatus(r.get());
        if (status == PGRES_SINGLE_TUPLE) {
            // Once `each` returns false the remaining rows are still read and discarded, because
            // the connection can take no new command before the end of the results. Stopping this
            // way is no error and still returns true.
            if (wanted) wanted = each(r.get());
        } else if (status != PGRES_TUPLES_OK && ok) {
            error = Failure(what);
            ok = false;
        }
    }
    return ok;
}

bool PostgresStore::List(const RecordFilter& filter, const std::function<bool(const WriteRecord&)>& each,
                         std::string& error) {
    Params p;
    std::string sql = std::string("SELECT ") + kColumns + " FROM records" + ConditionsOf(filter, p);
    if (filter.port) {
        p.Add(*filter.port);
        sql += " AND port = $" + std::to_string(p.size());
    }
    if (filter.result) {
        p.Add(*filter.result);
        sql += " AND result = $" + std::to_string(p.size());
    }
    // Newest first; record_id settles equal times, so the order is the same from one call to the
    // next.
    sql += " ORDER BY time_ms DESC, record_id";
    if (filter.limit) sql += " LIMIT " + std::to_string(*filter.limit);
    std::lock_guard lock(mutex_);
    if (!ConnectLocked(error)) return false;
    // In single-row mode each result holds one row, hence row 0.
    return Stream(sql, p, "cannot list records", [&](const PGresult* r) { return each(ReadRecord(r, 0)); }, error);
}

bool PostgresStore::ScanAttempts(AttemptOrder order, const RecordFilter& filter,
                                 const std::function<bool(const AttemptRow&)>& each, std::string& error) {
    // The empty constant keeps the column positions the same when there is no grouping.
    const char* group = "''";
    switch (order) {
        case AttemptOrder::Device: break;
        case AttemptOrder::StationDevice: group = "station"; break;
        case AttemptOrder::ImageDevice: group = "image_sha256"; break;
        case AttemptOrder::BatchDevice: group = "batch"; break;
    }
    Params p;
    // Sorting brings a device's attempts together within its group, oldest first: StationDevice
    // gives "ORDER BY station, serial, time_ms". For Device the group is left out, since
    // PostgreSQL rejects a string constant in ORDER BY.
    const std::string sql = std::string("SELECT ") + group +
                            ", serial, time_ms, result, stage, image_version, station FROM records" +
                            ConditionsOf(filter, p) + " ORDER BY " +
                            (order == AttemptOrder::Device ? "" : std::string(group) + ", ") + "serial, time_ms";
    std::lock_guard lock(mutex_);
    if (!ConnectLocked(error)) return false;
    // One row object is refilled for each call, so `each` must copy what it wants to keep beyond
    // its return.
    AttemptRow row;
    return Stream(
        sql, p, "cannot read records",
        [&](const PGresult* r) {
            row.group = Cut(PQgetvalue(r, 0, 0));
            row.serial = Cut(PQgetvalue(r, 0, 1));
            row.time_ms = Number(r, 0, 2);
            row.result = Cut(PQgetvalue(r, 0, 3));
            row.stage = Cut(PQgetvalue(r, 0, 4));
            row.image_version = Cut(PQgetvalue(r, 0, 5));
            row.station = Cut(PQgetvalue(r, 0, 6));
            return each(row);
        },
        error);
}

// An unknown id gives nothing and leaves `error` as it was, so a caller must pass it in empty to
// tell "not found" from a failure.
std::optional<WriteRecord> PostgresStore::Find(const std::string& id, std::string& error) {
    std::lock_guard lock(mutex_);
    if (!ConnectLocked(error)) return std::nullopt;
    Params p;
    p.Add(id);
    const std::string sql = std::string("SELECT ") + kColumns + " FROM records WHERE record_id = $1";
    Result r = Run(sql, &p, error);
    if (!r) return std::nullopt;
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        error = Failure("cannot read record " + id);
        return std::nullopt;
    }
    if (PQntuples(r.get()) == 0) return std::nullopt;
    WriteRecord record = ReadRecord(r.get(), 0);
    // The same parameters serve the second query: $1 is still the id, and the line limit becomes
    // $2.
    p.Add(std::to_string(kMaxLogLinesRead));
    Result lines = Run("SELECT line FROM record_log WHERE record_id = $1 ORDER BY line_no LIMIT $2", &p, error);
    if (!lines) return std::nullopt;
    if (PQresultStatus(lines.get()) != PGRES_TUPLES_OK) {
        error = Failure("cannot read the log of record " + id);
        return std::nullopt;
    }
    for (int i = 0; i < PQntuples(lines.get()); ++i) record.log.push_back(Cut(PQgetvalue(lines.get(), i, 0)));
    return record;
}

}  // namespace ff::records

/*
 * Keeps write records in one SQLite file through a single connection, which mutex_ hands to one
 * thread at a time. Opening checks the path, sets up waiting, journal and cache, and migrates the
 * schema before the store is handed out, because the queries name columns of the newest version.
 * Concurrent Add calls are gathered so that one caller commits for those waiting, while AddMany
 * goes straight to the shared transaction code. Reads turn a filter into SQL with bound values and
 * step through the rows under the same mutex. New rows start as not forwarded, and stay in the
 * forwarding queries until MarkForwarded flags them.
 */
#include "records/sqlite_store.h"

#include <sqlite3.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "records/schema.h"

#include <variant>

namespace ff::records {
namespace {

// The order is a contract with BindRecord, which counts from 1, and ReadRecord, which counts from
// 0: cause is parameter 22 and column 21. A new column belongs at the end here, in both functions
// and in InsertLocked's row of question marks. `forwarded` is left out, so an insert takes its
// default of 0.
constexpr const char* kColumns =
    "record_id, time_ms, station, operator, program_version, serial, port, firmware_before, image_version, "
    "image_date, image_length, image_checksum, image_sha256, stage, result, last_status, "
    "protected_sectors, duration_ms, confirmation, firmware_after, batch, cause";

// A prepared statement, finalised however its scope ends.
class Statement {
public:
    // A failed prepare leaves stmt_ null and throws nothing, so callers ask ok() before stepping.
    // Finalising a null statement does nothing.
    Statement(sqlite3* db, const std::string& sql) { rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a temporary such as the
    // result of JoinSectors may be gone by the time of Step. Parameters count from 1.
    void Bind(int i, const std::string& text) {
        sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void Bind(int i, std::int64_t value) { sqlite3_bind_int64(stmt_, i, value); }
    void BindNull(int i) { sqlite3_bind_null(stmt_, i); }
    int Step() { return sqlite3_step(stmt_); }
    // A statement that has been stepped must be reset before it takes new values. Clearing the
    // bindings sets its parameters to NULL, so no value of the previous round is carried over.
    void Reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    // The text is fetched before its length: fetching may convert the value, and the byte count
    // then belongs to the converted text. NULL reads as an empty string.
    std::string Text(int column) const {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        if (text == nullptr) return {};
        const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
        return std::string(text, std::min(bytes, kMaxFieldBytes));
    }
    // Assigning keeps the capacity `out` already has. NULL still empties it, so the value of an
    // earlier row cannot remain.
    void TextInto(int column, std::string& out) const {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
        out.assign(text != nullptr ? text : "", text != nullptr ? std::min(bytes, kMaxFieldBytes) : 0);
    }
    std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
    // To be asked before the column is read in another way, since SQLite leaves the reported type
    // undefined after a conversion.
    bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_ERROR;
};

void BindRecord(Statement& s, const WriteRecord& r) {
    s.Bind(1, r.id);
    s.Bind(2, r.time_ms);
    s.Bind(3, r.station);
    s.Bind(4, r.operator_name);
    s.Bind(5, r.program_version);
    s.Bind(6, r.serial);
    s.Bind(7, r.port);
    s.Bind(8, r.firmware_before);
    s.Bind(9, r.image_version);
    s.Bind(10, r.image_date);
    s.Bind(11, static_cast<std::int64_t>(r.image_length));
    // An absent checksum is stored as NULL, because 0 is a possible checksum.
    if (r.image_checksum) {
        s.Bind(12, static_cast<std::int64_t>(*r.image_checksum));
    } else {
        s.BindNull(12);
    }
    s.Bind(13, r.image_sha256);
    s.Bind(14, r.stage);
    s.Bind(15, r.result);
    s.Bind(16, static_cast<std::int64_t>(r.last_status));
    s.Bind(17, JoinSectors(r.protected_sectors));
    s.Bind(18, static_cast<std::int64_t>(r.duration_ms));
    s.Bind(19, r.confirmation);
    s.Bind(20, r.firmware_after);
    s.Bind(21, r.batch);
    s.Bind(22, r.cause);
}

// Expects a row of kColumns under the statement. The log lines live in another table, so `log`
// stays empty until ReadLogLocked fills it.
WriteRecord ReadRecord(const Statement& s) {
    WriteRecord r;
    r.id = s.Text(0);
    r.time_ms = s.Int(1);
    r.station = s.Text(2);
    r.operator_name = s.Text(3);
    r.program_version = s.Text(4);
    r.serial = s.Text(5);
    r.port = s.Text(6);
    r.firmware_before = s.Text(7);
    r.image_version = s.Text(8);
    r.image_date = s.Text(9);
    // A negative number in the file becomes 0; cast directly, -1 would turn into
    // 18446744073709551615 bytes.
    r.image_length = static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.Int(10)));
    if (!s.IsNull(11)) r.image_checksum = static_cast<std::uint16_t>(s.Int(11));
    r.image_sha256 = s.Text(12);
    r.stage = s.Text(13);
    r.result = s.Text(14);
    r.last_status = static_cast<int>(s.Int(15));
    r.protected_sectors = SplitSectors(s.Text(16));
    // Limits the value instead of letting the cast wrap: 5000000000 becomes 4294967295, where a
    // plain cast would give 705032704.
    r.duration_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(s.Int(17), 0, UINT32_MAX));
    r.confirmation = s.Text(18);
    r.firmware_after = s.Text(19);
    r.batch = s.Text(20);
    r.cause = s.Text(21);
    return r;
}

// The WHERE part of a listing, with the values to bind in order.
struct Conditions {
    // The condition that always holds lets each later part begin with AND, whether or not it is
    // the first.
    std::string sql = " WHERE 1 = 1";
    std::vector<std::variant<std::string, std::int64_t>> values;

    // `column` goes into the SQL as it stands, so it must be a name written in the code; the value
    // itself travels as a bound parameter. An unset filter adds nothing, while a set but empty
    // string matches rows whose column is empty.
    void Text(const char* column, const std::optional<std::string>& value) {
        if (!value) return;
        sql += std::string(" AND ") + column + " = ?";
        values.emplace_back(*value);
    }
    // Here the caller supplies the comparison too, with exactly one "?" in it, so that text and
    // values stay in step.
    void Number(const char* condition, const std::optional<std::int64_t>& value) {
        if (!value) return;
        sql += std::string(" AND ") + condition;
        values.emplace_back(*value);
    }
    // Binds from 1 on; the next free index.
    int BindTo(Statement& s) const {
        // Values are bound in the order their question marks were added. With a serial and a
        // since_ms they take 1 and 2, and the returned 3 is where List binds its LIMIT.
        int i = 1;
        for (const auto& v : values) {
            if (const auto* text = std::get_if<std::string>(&v)) {
                s.Bind(i++, *text);
            } else {
                s.Bind(i++, std::get<std::int64_t>(v));
            }
        }
        return i;
    }
};

// Leaves out port, result and limit, which List handles itself. The time range is half open: 1000
// to 2000 matches 1000 through 1999, so adjoining ranges share no record.
Conditions ConditionsOf(const RecordFilter& filter) {
    Conditions c;
    c.Text("serial", filter.serial);
    c.Text("station", filter.station);
    c.Text("batch", filter.batch);
    c.Text("image_sha256", filter.image_sha256);
    c.Text("cause", filter.cause);
    c.Number("time_ms >= ?", filter.since_ms);
    c.Number("time_ms < ?", filter.until_ms);
    return c;
}

// SQLite takes a name that begins with "file:" as a URI (Debian's library is built to), where
// "?mode=memory" keeps nothing and "file:/x" opens /x: a records file is named by its path alone,
// so such a relative name gets a "./" that makes it a plain path to the same file.
std::string PathForSqlite(const std::filesystem::path& file) {
    // "file:a.db" becomes "./file:a.db". An absolute path begins otherwise and passes unchanged.
    const std::string name = file.string();
    return name.starts_with("file:") ? "./" + name : name;
}

}  // namespace

std::unique_ptr<SqliteStore> SqliteStore::Open(const std::filesystem::path& file, Mode mode, std::string& error,
                                               CancelCheck cancelled) {
    std::error_code ec;
    // The status is that of a link's target, so a link to a regular file is accepted.
    const auto status = std::filesystem::status(file, ec);
    if (std::filesystem::exists(status)) {
        if (!std::filesystem::is_regular_file(status)) {
            error = "records file " + file.string() + " is not a regular file";
            return nullptr;
        }
    } else if (mode == Mode::MustExist) {
        error = "no records file " + file.string();
        return nullptr;
    } else if (file.has_parent_path()) {
        // Reached only when the file is absent and may be created. Folders that already exist are
        // no error here.
        std::filesystem::create_directories(file.parent_path(), ec);
        if (ec) {
            error = "cannot make the folder of records file " + file.string() + ": " + ec.message();
            return nullptr;
        }
    }
    sqlite3* db = nullptr;
    // The store's own mutex keeps every use of the connection to one thread at a time; SQLite's
    // lock per call on top of it would cost more than the reading itself on long scans.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX |
                      (mode == Mode::CreateIfMissing ? SQLITE_OPEN_CREATE : 0);
    // Without the CREATE flag SQLite refuses a missing file, so MustExist holds even if the file
    // vanishes after the check above.
    if (sqlite3_open_v2(PathForSqlite(file).c_str(), &db, flags, nullptr) != SQLITE_OK) {
        error = "cannot open records file " + file.string() + ": " +
                (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
        // A failed open usually still yields a handle, which carries the message and has to be
        // closed; the message is therefore read first. Closing null does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    // From here the store owns the connection, and each early return below closes it through the
    // destructor.
    std::unique_ptr<SqliteStore> store(new SqliteStore(db, file, std::move(cancelled)));
    // SQLite keeps this raw pointer for later waits. The store lives on the heap, so its address
    // stays the same when the unique_ptr is handed to the caller.
    sqlite3_busy_handler(db, &SqliteStore::OnBusy, store.get());
    sqlite3_extended_result_codes(db, 1);
    if (mode == Mode::CreateIfMissing && !store->CheckWritable(error)) return nullptr;
    // WAL lets readers and one writer of several processes work at once; FULL makes every
    // committed record survive a power cut.
    if (!store->UseWal(error) || !store->Exec("PRAGMA synchronous = FULL", error) ||
        !store->Exec("PRAGMA foreign_keys = ON", error) || !store->UseCacheFor(mode, error) || !store->Migrate(error)) {
        return nullptr;
    }
    return store;
}

bool SqliteStore::UseWal(std::string& error) {
    // Two programs opening a new file at once: while one switches it to WAL, SQLite refuses the
    // other's switch as locked without waiting for the file, so it is tried again as any wait
    // for a busy file is.
    for (int tries = 0;; ++tries) {
        if (Exec("PRAGMA journal_mode = WAL", error)) return true;
        // Extended result codes are on, so the low byte is taken to recognise every kind of busy.
        // OnBusy is called by hand here with the loop's own count: it sleeps one step and returns
        // 1, or returns 0 when time is up or a stop was asked for. Other errors end the loop at
        // once.
        if ((sqlite3_errcode(db_) & 0xFF) != SQLITE_BUSY || OnBusy(this, tries) == 0) return false;
    }
}

// A negative cache_size counts in KiB, so -32768 is 32 MiB; mmap_size counts bytes, so 268435456
// is 256 MiB.
bool SqliteStore::UseCacheFor(Mode mode, std::string& error) {
    if (mode == Mode::MustExist) {
        // Reading walks an index from end to end once: SQLite's small default cache, recycled
        // page after page, and plain reads cost less than a large cache or a mapped file, whose
        // memory has to be faulted in page by page (two thirds of the time of a yield question).
        return Exec("PRAGMA mmap_size = 0", error);
    }
    // Record ids are random: a larger page cache keeps inserts into a big file off the disk, and
    // a mapped file spares the copies.
    return Exec("PRAGMA cache_size = -32768", error) && Exec("PRAGMA mmap_size = 268435456", error);
}

// SQLite calls this while another connection holds a lock, with the number of earlier calls for
// the same wait; 0 gives up with a busy error, 1 tries again. Waited time is estimated as tries
// times the step: with a step of 10 ms and a limit of 1000 ms, try 100 would give up. The
// multiplication is done in long long to avoid overflow.
int SqliteStore::OnBusy(void* self, int tries) {
    auto* store = static_cast<SqliteStore*>(self);
    if (static_cast<long long>(tries) * kBusyStepMs >= kBusyTimeoutMs) return 0;
    // Try 0 begins a new wait, so a stop noticed during an earlier one must not count towards it.
    if (tries == 0) store->cancelled_at_try_ = -1;
    // An empty std::function throws when called, hence the test before the call.
    if (store->cancelled_ && store->cancelled_()) {
        // A stop ends the wait, but a record being kept is that of a device already handled:
        // it waits a little longer for the other programs' commits, which take milliseconds
        // (the station's other lines stopped at the same moment write theirs too).
        if (!store->keeping_records_) return 0;
        // The extra time runs from the first try that saw the stop. If that was try 40, the wait
        // ends once (tries - 40) steps reach kStoppedRecordWaitMs, or earlier when the overall
        // limit above is reached.
        if (store->cancelled_at_try_ < 0) store->cancelled_at_try_ = tries;
        if (static_cast<long long>(tries - store->cancelled_at_try_) * kBusyStepMs >= kStoppedRecordWaitMs) return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kBusyStepMs));
    return 1;
}

bool SqliteStore::CheckWritable(std::string& error) {
    std::lock_guard lock(mutex_);
    // SQLite may open a write-protected file read-only although READWRITE was asked for, so a
    // successful open proves nothing about writing.
    if (sqlite3_db_readonly(db_, "main") == 1) {
        error = "records file " + file_.string() + " cannot be written (read-only file or folder)";
        return false;
    }
    // A write lock needs the file and its journal writable; taking and giving it back changes
    // nothing.
    if (!Exec("BEGIN IMMEDIATE", error)) return false;
    return Exec("ROLLBACK", error);
}

SqliteStore::~SqliteStore() { sqlite3_close_v2(db_); }

// Reads the connection's latest error, so it must be called before a ROLLBACK or another call
// replaces that message, and with mutex_ held.
std::string SqliteStore::Failure(const std::string& what) const {
    return what + " (records file " + file_.string() + "): " + sqlite3_errmsg(db_);
}

// Takes no lock: callers hold mutex_, or are still inside Open, where no other thread knows the
// store.
bool SqliteStore::Exec(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = "records file " + file_.string() + ": " + (message != nullptr ? message : sqlite3_errmsg(db_));
    // SQLite allocated the message, so SQLite must free it; null is accepted.
    sqlite3_free(message);
    return false;
}

// The version check, the steps and the new version number share one transaction. A failure part
// way leaves the file at its old version, and the next opening starts again from there.
bool SqliteStore::Migrate(std::string& error) {
    std::lock_guard lock(mutex_);
    // IMMEDIATE: two programs starting at once take turns, the second sees the first's work.
    if (!Exec("BEGIN IMMEDIATE", error)) return false;
    // Runs ROLLBACK directly rather than through Exec, so that `error` keeps the reason for the
    // failure.
    auto fail = [&] {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    };
    if (!Exec("CREATE TABLE IF NOT EXISTS schema_info (version INTEGER NOT NULL)", error)) return fail();
    int version = 0;
    {
        // max() over an empty table gives one row holding NULL, which reads as 0, so a new file
        // goes through every version from 1. The block finalises this query before the steps run:
        // an unfinished SELECT would make SQLite refuse DROP INDEX as locked.
        Statement s(db_, "SELECT max(version) FROM schema_info");
        if (!s.ok() || s.Step() != SQLITE_ROW) {
            error = Failure("cannot read the schema version");
            return fail();
        }
        version = static_cast<int>(s.Int(0));
    }
    if (version > kSchemaVersion) {
        error = NewerSchemaError(file_.string(), version);
        return fail();
    }
    // A file at version 2 gets the steps of 3 and then 4; one already at kSchemaVersion gets none.
    for (int to = version + 1; to <= kSchemaVersion; ++to) {
        for (const std::string& step : MigrationTo(to, Dialect::Sqlite)) {
            if (!Exec(step.c_str(), error)) return fail();
        }
    }
    if (version < kSchemaVersion) {
        // Deleting before inserting leaves a single row. The condition below steps the two
        // statements in that order and skips the insert if the delete fails.
        Statement s(db_, "DELETE FROM schema_info");
        Statement set(db_, "INSERT INTO schema_info (version) VALUES (?)");
        set.Bind(1, static_cast<std::int64_t>(kSchemaVersion));
        if (!s.ok() || !set.ok() || s.Step() != SQLITE_DONE || set.Step() != SQLITE_DONE) {
            error = Failure("cannot set the schema version");
            return fail();
        }
    }
    return Exec("COMMIT", error) || fail();
}

// The caller holds mutex_ and has a transaction open, and rolls it back on false. Otherwise a
// record could be kept without its log lines, and adding it again would not supply them.
bool SqliteStore::InsertLocked(const WriteRecord& record, std::string& error) {
    Statement insert(db_, std::string("INSERT OR IGNORE INTO records (") + kColumns +
                              ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    if (!insert.ok()) {
        error = Failure("cannot store a record");
        return false;
    }
    BindRecord(insert, record);
    if (insert.Step() != SQLITE_DONE) {
        error = Failure("cannot store record " + record.id);
        return false;
    }
    // OR IGNORE reports no error for an id already present, only zero changed rows. Going on would
    // insert the same line numbers again and break the primary key of record_log.
    if (sqlite3_changes(db_) == 0) return true;  // kept already, with its lines
    Statement line(db_, "INSERT INTO record_log (record_id, line_no, line) VALUES (?,?,?)");
    if (!line.ok()) {
        error = Failure("cannot store a record's log");
        return false;
    }
    // One prepared statement serves all lines. Numbers start at 1 and give the order in which
    // ReadLogLocked returns the lines.
    for (std::size_t i = 0; i < record.log.size(); ++i) {
        line.Bind(1, record.id);
        line.Bind(2, static_cast<std::int64_t>(i + 1));
        line.Bind(3, record.log[i]);
        if (line.Step() != SQLITE_DONE) {
            error = Failure("cannot store the log of record " + record.id);
            return false;
        }
        line.Reset();
    }
    return true;
}

// Callers that arrive during a commit queue up and share the next one. If A is committing when B,
// C and D arrive, one of the three then commits all three records, with one wait for the disk
// instead of three. Each caller still gets its own result, and returns only after its record has
// been handled.
bool SqliteStore::Add(const WriteRecord& record, std::string& error) {
    // Lives on this caller's stack while the queue holds its address. That works because Add does
    // not return before `done` is set.
    PendingAdd mine;
    mine.record = &record;
    std::unique_lock lock(group_mutex_);
    waiting_.push_back(&mine);
    // When a commit ends, all waiters wake. The first one not yet done takes over; the others find
    // committing_ true again and go on waiting.
    group_done_.wait(lock, [&] { return mine.done || !committing_; });
    if (!mine.done) {
        // No commit under way: this caller commits every record waiting, its own among them.
        committing_ = true;
        std::vector<PendingAdd*> group;
        // Takes the whole queue and leaves it empty, so records arriving from now on form the next
        // group.
        group.swap(waiting_);
        // Released during the disk work so that others can queue meanwhile; committing_ keeps a
        // second caller from starting a group.
        lock.unlock();
        KeepGroup(group);
        lock.lock();
        // Set under group_mutex_ and only after KeepGroup has written the results, so a waiter
        // that sees `done` also sees its `ok` and `error`.
        for (PendingAdd* pending : group) pending->done = true;
        committing_ = false;
        group_done_.notify_all();
    }
    if (!mine.ok) error = mine.error;
    return mine.ok;
}

void SqliteStore::KeepGroup(const std::vector<PendingAdd*>& group) {
    std::vector<const WriteRecord*> records;
    for (const PendingAdd* pending : group) records.push_back(pending->record);
    std::string error;
    if (AddTogether(records, error)) {
        for (PendingAdd* pending : group) pending->ok = true;
        return;
    }
    // With a single record, a second attempt would only repeat the one that just failed.
    if (group.size() == 1) {
        group.front()->error = error;
        return;
    }
    // One record that cannot be kept must not cost the others theirs: each on its own.
    for (PendingAdd* pending : group) pending->ok = AddTogether({pending->record}, pending->error);
}

// All or nothing: one record that cannot be kept undoes the whole call, without the separate
// retries that Add's groups get. The pointers refer into `records` and are used only during the
// call.
bool SqliteStore::AddMany(const std::vector<WriteRecord>& records, std::string& error) {
    std::vector<const WriteRecord*> pointers;
    for (const WriteRecord& r : records) pointers.push_back(&r);
    return AddTogether(pointers, error);
}

bool SqliteStore::AddTogether(const std::vector<const WriteRecord*>& records, std::string& error) {
    std::lock_guard lock(mutex_);
    // Tells OnBusy to grant the extra wait after a stop. The flag is changed only with mutex_
    // held.
    keeping_records_ = true;
    // Clears the flag on every way out. Being declared after the lock, it is destroyed first, so
    // the flag changes while the mutex is still held.
    struct Kept {
        bool& keeping;
        ~Kept() { keeping = false; }
    } kept{keeping_records_};
    if (!Exec("BEGIN IMMEDIATE", error)) return false;
    for (const WriteRecord* r : records) {
        if (!InsertLocked(*r, error)) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
    }
    if (Exec("COMMIT", error)) {
        // Counts the records handed in, including those whose id was already kept.
        counts_.records += records.size();
        counts_.transactions += 1;
        return true;
    }
    // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

SqliteStore::AddCounts SqliteStore::Counts() {
    // Copied under the lock, so both counts belong to the same moment.
    std::lock_guard lock(mutex_);
    return counts_;
}

// `each` runs with mutex_ held, so a slow callback holds up writers and other readers of this
// store. Stopping early through `each` counts as success.
bool SqliteStore::List(const RecordFilter& filter, const std::function<bool(const WriteRecord&)>& each,
                       std::string& error) {
    Conditions where = ConditionsOf(filter);
    where.Text("port", filter.port);
    where.Text("result", filter.result);
    // The record id settles the order of records with the same millisecond, so repeated listings
    // agree.
    const std::string sql =
        std::string("SELECT ") + kColumns + " FROM records" + where.sql + " ORDER BY time_ms DESC, record_id LIMIT ?";
    std::lock_guard lock(mutex_);
    Statement s(db_, sql);
    if (!s.ok()) {
        error = Failure("cannot list records");
        return false;
    }
    const int limit_at = where.BindTo(s);
    // SQLite reads a negative LIMIT as no limit. Larger unsigned values are capped at INT64_MAX,
    // since a plain cast could make them negative and so lift the limit; 0 returns no records.
    s.Bind(limit_at,
           filter.limit ? static_cast<std::int64_t>(std::min<std::uint64_t>(*filter.limit, INT64_MAX)) : -1);
    while (true) {
        const int rc = s.Step();
        if (rc == SQLITE_DONE) return true;
        if (rc != SQLITE_ROW) {
            error = Failure("cannot list records");
            return false;
        }
        if (!each(ReadRecord(s))) return true;
    }
}

bool SqliteStore::ScanAttempts(AttemptOrder order, const RecordFilter& filter,
                               const std::function<bool(const AttemptRow&)>& each, std::string& error) {
    // Only columns of the index that gives the order: the walk never reads the table itself.
    const char* columns = "'', serial, time_ms, result, stage, image_version, station";
    const char* sort = "serial, time_ms";
    // Each variant selects seven columns in the same positions, with '' where its index has no
    // such column, so the reading loop below serves all four.
    switch (order) {
        case AttemptOrder::Device: break;
        case AttemptOrder::StationDevice:
            columns = "station, serial, time_ms, result, stage, '', station";
            sort = "station, serial, time_ms";
            break;
        case AttemptOrder::ImageDevice:
            columns = "image_sha256, serial, time_ms, result, stage, image_version, ''";
            sort = "image_sha256, serial, time_ms";
            break;
        case AttemptOrder::BatchDevice:
            columns = "batch, serial, time_ms, result, stage, '', ''";
            sort = "batch, serial, time_ms";
            break;
    }
    // The port, result and limit of the filter have no effect here.
    const Conditions where = ConditionsOf(filter);
    const std::string sql =
        std::string("SELECT ") + columns + " FROM records" + where.sql + " ORDER BY " + sort;
    std::lock_guard lock(mutex_);
    Statement s(db_, sql);
    if (!s.ok()) {
        error = Failure("cannot read records");
        return false;
    }
    where.BindTo(s);
    // The same object is passed to `each` for every row, so a callback must copy what it wants to
    // keep beyond its call.
    AttemptRow row;
    while (true) {
        const int rc = s.Step();
        if (rc == SQLITE_DONE) return true;
        if (rc != SQLITE_ROW) {
            error = Failure("cannot read records");
            return false;
        }
        // Into the same strings each time: no allocation per row once they are long enough.
        s.TextInto(0, row.group);
        s.TextInto(1, row.serial);
        row.time_ms = s.Int(2);
        s.TextInto(3, row.result);
        s.TextInto(4, row.stage);
        s.TextInto(5, row.image_version);
        s.TextInto(6, row.station);
        if (!each(row)) return true;
    }
}

// Needs mutex_ held by the caller. Lines are appended to record.log, so it should come in empty;
// lines beyond kMaxLogLinesRead are left out without an error.
bool SqliteStore::ReadLogLocked(WriteRecord& record, std::string& error) {
    Statement s(db_, "SELECT line FROM record_log WHERE record_id = ? ORDER BY line_no LIMIT ?");
    if (!s.ok()) {
        error = Failure("cannot read a record's log");
        return false;
    }
    s.Bind(1, record.id);
    s.Bind(2, static_cast<std::int64_t>(kMaxLogLinesRead));
    int rc = 0;
    while ((rc = s.Step()) == SQLITE_ROW) record.log.push_back(s.Text(0));
    if (rc != SQLITE_DONE) {
        error = Failure("cannot read the log of record " + record.id);
        return false;
    }
    return true;
}

std::optional<WriteRecord> SqliteStore::Find(const std::string& id, std::string& error) {
    std::lock_guard lock(mutex_);
    Statement s(db_, std::string("SELECT ") + kColumns + " FROM records WHERE record_id = ?");
    if (!s.ok()) {
        error = Failure("cannot read records");
        return std::nullopt;
    }
    s.Bind(1, id);
    const int rc = s.Step();
    // `error` is not touched here, so a caller that passes it in empty can tell "no such record"
    // from a failure.
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) {
        error = Failure("cannot read record " + id);
        return std::nullopt;
    }
    WriteRecord record = ReadRecord(s);
    // If the log cannot be read, the record is withheld too, rather than returned as though its
    // log were empty.
    if (!ReadLogLocked(record, error)) return std::nullopt;
    return record;
}

// Gives the oldest waiting records first, at most `limit`, with their logs. Reading changes no
// flag: until MarkForwarded is called for them, the next call returns the same records. After a
// failure `out` may hold part of the result.
bool SqliteStore::Unforwarded(std::size_t limit, std::vector<WriteRecord>& out, std::string& error) {
    std::lock_guard lock(mutex_);
    out.clear();
    Statement s(db_, std::string("SELECT ") + kColumns + " FROM records WHERE forwarded = 0 ORDER BY time_ms LIMIT ?");
    if (!s.ok()) {
        error = Failure("cannot read records to forward");
        return false;
    }
    s.Bind(1, static_cast<std::int64_t>(limit));
    int rc = 0;
    while ((rc = s.Step()) == SQLITE_ROW) out.push_back(ReadRecord(s));
    if (rc != SQLITE_DONE) {
        error = Failure("cannot read records to forward");
        return false;
    }
    for (WriteRecord& r : out) {
        if (!ReadLogLocked(r, error)) return false;
    }
    return true;
}

// To be called only once the central database has the records, as flagged ones are not offered
// again. The ids are flagged together or not at all; an unknown id matches no row and is no error.
bool SqliteStore::MarkForwarded(const std::vector<std::string>& ids, std::string& error) {
    std::lock_guard lock(mutex_);
    if (!Exec("BEGIN IMMEDIATE", error)) return false;
    Statement s(db_, "UPDATE records SET forwarded = 1 WHERE record_id = ?");
    bool ok = s.ok();
    // `ok` in the condition ends the loop at the first failure, and also skips it when the prepare
    // failed.
    for (std::size_t i = 0; ok && i < ids.size(); ++i) {
        s.Bind(1, ids[i]);
        ok = s.Step() == SQLITE_DONE;
        s.Reset();
    }
    if (!ok) {
        // The message is taken before the ROLLBACK, which would replace it.
        error = Failure("cannot note forwarded records");
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    if (Exec("COMMIT", error)) return true;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

bool SqliteStore::CountUnforwarded(std::uint64_t& count, std::string& error) {
    std::lock_guard lock(mutex_);
    Statement s(db_, "SELECT count(*) FROM records WHERE forwarded = 0");
    // count(*) gives one row even when nothing waits, so anything but a row is a failure and
    // leaves `count` unchanged.
    if (!s.ok() || s.Step() != SQLITE_ROW) {
        error = Failure("cannot count records to forward");
        return false;
    }
    count = static_cast<std::uint64_t>(s.Int(0));
    return true;
}

}  // namespace ff::records

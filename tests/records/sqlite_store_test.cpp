// The station's store on a real SQLite file in a temporary folder.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "record_fixtures.h"
#include "records/schema.h"
#include "records/sqlite_store.h"
#include "support/temp_dir.h"

namespace ff::records {
namespace {

using testing_support::InsertOldRecord;
using testing_support::kOldRecordCauses;
using testing_support::kSchemaVersion1;
using testing_support::kSchemaVersion2OnTheStation;
using testing_support::kVersion1RecordId;
using testing_support::kVersion2ConfirmedRecordId;
using testing_support::SampleRecord;

// Starts from a default filter and lets the caller set just the fields a case is about. Everything
// else stays at its default, which the "all" case below relies on to match every record.
RecordFilter With(const std::function<void(RecordFilter&)>& set) {
    RecordFilter filter;
    set(filter);
    return filter;
}

// Each test works on one file path in its own temporary folder. The file is reached in two ways:
// through the store, and through a plain SQLite connection that can prepare an older file or look
// at the result without the store's help.
class SqliteStoreTest : public ff::testing_support::TempDirTest {
protected:
    std::filesystem::path File() const { return dir_ / "records.sqlite"; }
    // A failed open is recorded as a test failure but the test goes on, so the result can be null.
    // Tests where the open itself is in question assert on the pointer again before using it.
    std::unique_ptr<SqliteStore> Open() {
        std::string error;
        auto store = SqliteStore::Open(File(), SqliteStore::Mode::CreateIfMissing, error);
        EXPECT_TRUE(store) << error;
        return store;
    }
    // Uses a connection of its own and closes it before returning, so that no second handle is on
    // the file when the store opens it next. The ASSERT leaves only this helper; the calling test
    // carries on.
    void RunSql(const std::vector<std::string>& statements) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(File().c_str(), &db), SQLITE_OK);
        for (const auto& sql : statements) {
            char* message = nullptr;
            // A failing statement is reported with SQLite's message and the later ones still run.
            // On success the message stays null, and freeing null does nothing.
            EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
            sqlite3_free(message);
        }
        sqlite3_close(db);
    }
    // Gathers a whole listing in the order the store gives it. The comma expression is needed
    // because push_back returns nothing while the callback must return a bool.
    static std::vector<WriteRecord> All(RecordStore& store, const RecordFilter& filter = {}) {
        std::vector<WriteRecord> found;
        std::string error;
        EXPECT_TRUE(store.List(filter, [&](const WriteRecord& r) { return found.push_back(r), true; }, error))
            << error;
        return found;
    }
};

TEST_F(SqliteStoreTest, KeepsEveryFieldAndTheLogOnceById) {
    const WriteRecord record = SampleRecord(7);
    {
        // The inner block ends the first store before the second one opens, so what is found
        // afterwards was read from the file and not from memory.
        auto store = Open();
        std::string error;
        ASSERT_TRUE(store->Add(record, error)) << error;
        ASSERT_TRUE(store->Add(record, error)) << error;  // sent again: kept once
    }
    auto store = Open();  // and still there after the program ends
    std::string error;
    const auto found = store->Find(record.id, error);
    ASSERT_TRUE(found) << error;
    EXPECT_EQ(*found, record);
    const auto listed = All(*store);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].log.empty()) << "listings leave the log lines out";
    // An unknown id is not a failure: the result is empty and so is the error. Callers tell "not
    // there" from "could not look" by the error text.
    EXPECT_FALSE(store->Find("no-such-id", error));
    EXPECT_TRUE(error.empty());
}

TEST_F(SqliteStoreTest, FiltersNewestFirst) {
    auto store = Open();
    std::vector<WriteRecord> records;
    // Times run from 1'000'000 to 1'029'000 in steps of 1000, all different and rising. The vector
    // read backwards is therefore the newest-first order a listing must have.
    for (int n = 0; n < 30; ++n) records.push_back(SampleRecord(n, 1'000'000 + n * 1000));
    std::string error;
    ASSERT_TRUE(store->AddMany(records, error)) << error;
    // Pairs a filter with a plain predicate meant to pick the same records in memory. The expected
    // ids are worked out from the predicate, so SampleRecord can vary its fields without lists of
    // ids to keep up here.
    struct Case {
        const char* name;
        RecordFilter filter;
        std::function<bool(const WriteRecord&)> matches;
    };
    // The time range includes its start and excludes its end: from 1'010'000 until 1'020'000 takes
    // the records n = 10 to 19, ten of them, and leaves out n = 20 although its time equals the
    // end.
    const std::vector<Case> cases = {
        {"all", With([](RecordFilter&) {}), [](const WriteRecord&) { return true; }},
        {"serial", With([](RecordFilter& f) { f.serial = "1000012"; }),
         [](const WriteRecord& r) { return r.serial == "1000012"; }},
        {"port", With([](RecordFilter& f) { f.port = "1-3"; }), [](const WriteRecord& r) { return r.port == "1-3"; }},
        {"result", With([](RecordFilter& f) { f.result = "failed"; }),
         [](const WriteRecord& r) { return r.result == "failed"; }},
        {"station", With([](RecordFilter& f) { f.station = "line-2"; }),
         [](const WriteRecord& r) { return r.station == "line-2"; }},
        {"since and until", With([](RecordFilter& f) { f.since_ms = 1'010'000, f.until_ms = 1'020'000; }),
         [](const WriteRecord& r) { return r.time_ms >= 1'010'000 && r.time_ms < 1'020'000; }},
        {"station since", With([](RecordFilter& f) { f.since_ms = 1'015'000, f.station = "line-0"; }),
         [](const WriteRecord& r) { return r.time_ms >= 1'015'000 && r.station == "line-0"; }},
    };
    for (const Case& c : cases) {
        std::vector<std::string> expected;
        // Walks from the newest record to the oldest, so the comparison below checks the order as
        // well as the selection.
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            if (c.matches(*it)) expected.push_back(it->id);
        }
        std::vector<std::string> got;
        for (const auto& r : All(*store, c.filter)) got.push_back(r.id);
        // Without this a case that matches nothing would pass, as two empty lists are equal.
        EXPECT_FALSE(expected.empty()) << c.name;
        EXPECT_EQ(got, expected) << c.name;
    }
    EXPECT_EQ(All(*store, With([](RecordFilter& f) { f.limit = 4; })).size(), 4u);
}

TEST_F(SqliteStoreTest, RemembersWhatReachedTheCentralDatabase) {
    auto store = Open();
    std::string error;
    std::vector<std::string> ids;
    for (int n = 0; n < 5; ++n) {
        // Times rise by one millisecond with each record, so ids[0] is the oldest and ids[4] the
        // newest.
        const WriteRecord r = SampleRecord(n, 1000 + n);
        ASSERT_TRUE(store->Add(r, error)) << error;
        ids.push_back(r.id);
    }
    std::vector<WriteRecord> batch;
    // The first argument bounds the batch: five records wait but three are handed out. Asking does
    // not mark them; that takes the separate call below, so a batch that never arrived could be
    // asked for again.
    ASSERT_TRUE(store->Unforwarded(3, batch, error)) << error;
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0].id, ids[0]) << "oldest first";
    EXPECT_EQ(batch[0].log.size(), 3u) << "forwarded with its log";
    ASSERT_TRUE(store->MarkForwarded({ids[0], ids[1], ids[2]}, error)) << error;
    std::uint64_t waiting = 0;
    ASSERT_TRUE(store->CountUnforwarded(waiting, error));
    EXPECT_EQ(waiting, 2u);
    // The same vector is passed again still holding three records. Finding two in it afterwards
    // shows that the call replaces its contents and does not append, which would give five.
    ASSERT_TRUE(store->Unforwarded(10, batch, error));
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].id, ids[3]);
}

TEST_F(SqliteStoreTest, MigratesADatabaseOfThePreviousVersion) {
    // The old schema is laid down with plain SQL before the store sees the file, so the next Open
    // has to bring it up to date.
    RunSql({std::begin(kSchemaVersion1), std::end(kSchemaVersion1)});
    auto store = Open();
    ASSERT_TRUE(store);
    std::string error;
    const auto old = store->Find(kVersion1RecordId, error);
    ASSERT_TRUE(old) << error;
    EXPECT_EQ(old->serial, "1000777");
    EXPECT_EQ(old->protected_sectors, (std::vector<int>{0, 1}));
    EXPECT_TRUE(old->log.empty());
    std::vector<WriteRecord> pending;
    ASSERT_TRUE(store->Unforwarded(10, pending, error));
    ASSERT_EQ(pending.size(), 1u) << "records from before forwarding existed are forwarded too";
    // A migrated file must also take new records. The old one came through with an empty log,
    // while this one has to give back every line it was added with.
    const WriteRecord fresh = SampleRecord(1);
    ASSERT_TRUE(store->Add(fresh, error)) << error;
    EXPECT_EQ(store->Find(fresh.id, error)->log, fresh.log);
    // The store is let go before the plain connection reads the version, so the check sees what
    // the migration left in the file.
    store.reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(File().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT version FROM schema_info", -1, &s, nullptr);
    // Two steps are made on purpose: the first must yield the version and the second must find no
    // more rows. A migration that inserted a new version row and left the old one would be caught
    // by the second.
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), kSchemaVersion);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << "one version row";
    sqlite3_finalize(s);
    sqlite3_close(db);
}

// The migration to causes gives older records the cause their result tells, else unknown.
TEST_F(SqliteStoreTest, OldRecordsGetTheCauseTheirResultTells) {
    RunSql({std::begin(kSchemaVersion1), std::end(kSchemaVersion1)});
    std::vector<std::string> inserts;
    // The rows go in while the file still has the old schema, so their causes can only come from
    // the migration.
    for (const auto& r : kOldRecordCauses) inserts.push_back(InsertOldRecord(r));
    RunSql(inserts);
    auto store = Open();
    ASSERT_TRUE(store);
    std::string error;
    EXPECT_EQ(store->Find(kVersion1RecordId, error)->cause, "protected");
    for (const auto& r : kOldRecordCauses) {
        const auto found = store->Find(r.id, error);
        ASSERT_TRUE(found) << r.id << error;
        EXPECT_EQ(found->cause, r.cause) << r.id;
    }
    // Counts through the filter and not by reading each record, which checks that the causes given
    // by the migration can also be searched for.
    RecordFilter filter;
    filter.cause = "unknown";
    std::size_t unknown = 0;
    ASSERT_TRUE(store->List(filter, [&](const WriteRecord&) { return ++unknown, true; }, error)) << error;
    EXPECT_EQ(unknown, 4u);
}

TEST_F(SqliteStoreTest, MigratesAVersion2StationFileKeepingLogsAndForwarding) {
    // The file is built in the two stages a real one went through: first the oldest schema with
    // its record, then the statements that turn it into version 2. Both records must then survive
    // the step to the current version.
    RunSql({std::begin(kSchemaVersion1), std::end(kSchemaVersion1)});
    RunSql({std::begin(kSchemaVersion2OnTheStation), std::end(kSchemaVersion2OnTheStation)});
    auto store = Open();
    ASSERT_TRUE(store);
    std::string error;
    const auto old = store->Find(kVersion1RecordId, error);
    ASSERT_TRUE(old) << error;
    EXPECT_EQ(old->log, (std::vector<std::string>{"Серийный номер 1000777"}));
    EXPECT_EQ(old->confirmation, "") << "not known for a record written without confirmation";
    EXPECT_EQ(old->batch, "");
    const auto confirmed = store->Find(kVersion2ConfirmedRecordId, error);
    ASSERT_TRUE(confirmed) << error;
    EXPECT_EQ(confirmed->confirmation, "confirmed") << "known from its result";
    std::vector<WriteRecord> pending;
    ASSERT_TRUE(store->Unforwarded(10, pending, error));
    // Of the two records only the confirmed one still waits. The other was already marked as
    // forwarded in the old file, and losing that mark would send it a second time.
    ASSERT_EQ(pending.size(), 1u) << "what was forwarded stays forwarded";
    EXPECT_EQ(pending[0].id, kVersion2ConfirmedRecordId);
}

// A migration that cannot finish leaves the file as it was, at its old version, and says why.
TEST_F(SqliteStoreTest, AMigrationIsAllOrNothing) {
    RunSql({std::begin(kSchemaVersion1), std::end(kSchemaVersion1)});
    RunSql({std::begin(kSchemaVersion2OnTheStation), std::end(kSchemaVersion2OnTheStation)});
    // Someone made an index by the name the next version wants: its last steps fail.
    RunSql({"CREATE INDEX records_by_batch ON records (station)"});
    std::string error;
    EXPECT_FALSE(SqliteStore::Open(File(), SqliteStore::Mode::CreateIfMissing, error));
    // The name has to appear in the reason, so that whoever reads it can find what is in the way.
    EXPECT_NE(error.find("records_by_batch"), std::string::npos) << error;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(File().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    // Preparing is itself a check: SQLite refuses a statement that names a column the table lacks,
    // so success means the old column name is back. The inner SELECT puts the version into the
    // same row.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT (SELECT version FROM schema_info), id FROM records ORDER BY id", -1, &s,
                                 nullptr),
              SQLITE_OK)
        << "the id column keeps its old name: " << sqlite3_errmsg(db);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 2);
    sqlite3_finalize(s);
    // The reverse check: the newer column must be absent, so preparing must fail. SQLite then sets
    // the statement to null, and finalizing null does nothing.
    EXPECT_NE(sqlite3_prepare_v2(db, "SELECT batch FROM records", -1, &s, nullptr), SQLITE_OK);
    sqlite3_finalize(s);
    sqlite3_close(db);
}

// Another program holding the file makes a write wait, but only until the run is cancelled and
// then for the short time a record being kept is given.
TEST_F(SqliteStoreTest, AWaitForAHeldFileEndsOnCancel) {
    // Atomic because the store asks for it on the writer thread while this thread sets it.
    std::atomic<bool> cancelled{false};
    std::string error;
    auto store = SqliteStore::Open(File(), SqliteStore::Mode::CreateIfMissing, error, [&] { return cancelled.load(); });
    ASSERT_TRUE(store) << error;
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(File().c_str(), &holder), SQLITE_OK);
    // Takes the write lock at once, without writing anything, so a write by the store has to wait
    // until the ROLLBACK.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    std::atomic<bool> done{false};
    // Starts as true so that the check for false can only pass if Add really returned false. It
    // and the error are plain variables, which is fine because they are read only after the join;
    // `done` is read while the writer runs and so is atomic.
    bool added = true;
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
        added = store->Add(SampleRecord(1), error);
        done = true;
    });
    // The writer is waiting: it cannot have finished while the file is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    cancelled = true;
    writer.join();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(added);
    EXPECT_NE(error.find("locked"), std::string::npos) << error;
    // Far below the time a held file is otherwise waited for.
    EXPECT_GE(waited, std::chrono::milliseconds(SqliteStore::kStoppedRecordWaitMs));
    // The measured time includes the 300 ms before the cancel. Staying below a third of the busy
    // timeout shows that the cancel ended the wait and not the timeout.
    EXPECT_LT(waited, std::chrono::milliseconds(SqliteStore::kBusyTimeoutMs / 3));
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);

    // A holder that lets go within that time: the record is kept, the run cancelled or not.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The flag is still set from above, so this Add gets only the short wait. The lock is released
    // after a quarter of it, which leaves three quarters for the record to be written.
    std::thread second([&] { added = store->Add(SampleRecord(2), error); });
    std::this_thread::sleep_for(std::chrono::milliseconds(SqliteStore::kStoppedRecordWaitMs / 4));
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    second.join();
    EXPECT_TRUE(added) << error;
    sqlite3_close(holder);

    // Opening, too, gives up on a held file once cancelled, here at once.
    ASSERT_EQ(sqlite3_open(File().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto open_start = std::chrono::steady_clock::now();
    // The callback answers true from the first time it is asked, so this open is cancelled before
    // it begins. It uses a store of its own; the one opened at the top plays no part.
    EXPECT_FALSE(SqliteStore::Open(File(), SqliteStore::Mode::CreateIfMissing, error, [] { return true; }));
    EXPECT_LT(std::chrono::steady_clock::now() - open_start, std::chrono::milliseconds(SqliteStore::kBusyTimeoutMs / 3));
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
}

// Devices finishing together: their records wait for the commit under way and are then kept in
// one transaction, not one sync each.
TEST_F(SqliteStoreTest, RecordsHandedInDuringACommitAreKeptTogetherInTheNext) {
    auto store = Open();
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(File().c_str(), &holder), SQLITE_OK);
    // Keeps the first commit from finishing until all the writers have had time to hand in their
    // records.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    constexpr int kWriters = 24;
    std::atomic<int> kept{0};
    std::vector<std::thread> writers;
    // The first waits for the held file with its own record; the others queue behind it.
    for (int i = 0; i < kWriters; ++i) {
        // The number is captured by value because the loop changes it while threads are starting;
        // by reference, threads could pick up the same number and so the same record. Each thread
        // also has its own error string.
        writers.emplace_back([&, i] {
            std::string error;
            if (store->Add(SampleRecord(i + 1), error)) ++kept;
        });
    }
    // Gives all 24 threads time to reach Add before the lock is released. A thread that came later
    // could need a transaction of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(kept, kWriters);
    EXPECT_EQ(All(*store).size(), static_cast<std::size_t>(kWriters));
    const SqliteStore::AddCounts counts = store->Counts();
    EXPECT_EQ(counts.records, static_cast<std::uint64_t>(kWriters));
    // One transaction for the first record and one for those queued behind it make two; the third
    // is room for a thread that started late. One transaction for each record would make 24.
    EXPECT_LE(counts.transactions, 3u);
}

// A file this user may not write is refused when it is opened for writing, and can still be read.
TEST_F(SqliteStoreTest, AReadOnlyFileIsFoundWhenOpenedForWriting) {
    {
        // The store is closed before the permissions change, so no connection opened for writing
        // is left over from this block.
        auto store = Open();
        std::string error;
        ASSERT_TRUE(store->Add(SampleRecord(3), error)) << error;
    }
    std::filesystem::permissions(File(), std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                             std::filesystem::perms::others_read);
    // The folder may be written, as a shared data folder can be: only the file itself is read-only.
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
    // The superuser writes whatever the permissions say: the check runs as another user.
    const pid_t pid = fork();
    if (pid == 0) {
        // The group is changed first: once the user is no longer root the process may not change
        // its group. Without root the first condition is false and nothing is changed.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(10);
        std::string error;
        if (SqliteStore::Open(File(), SqliteStore::Mode::CreateIfMissing, error)) _exit(11);
        if (error.find("cannot be written") == std::string::npos &&
            error.find("readonly") == std::string::npos) {
            std::fprintf(stderr, "unexpected reason: %s\n", error.c_str());
            _exit(12);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit code means something only if the child ended by itself; one killed by a signal
    // fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not become another user; 11: opened for writing; 12: reason";
}

TEST_F(SqliteStoreTest, RefusesWhatItCannotUse) {
    // The file holds nothing but a version row, so the refusal must come from the version and not
    // from a missing or odd table.
    RunSql({"CREATE TABLE schema_info (version INTEGER NOT NULL)", "INSERT INTO schema_info VALUES (99)"});
    std::string error;
    EXPECT_FALSE(SqliteStore::Open(File(), SqliteStore::Mode::CreateIfMissing, error));
    EXPECT_NE(error.find("schema version 99, newer than this program knows"), std::string::npos) << error;

    std::filesystem::create_directory(dir_ / "folder");
    EXPECT_FALSE(SqliteStore::Open(dir_ / "folder", SqliteStore::Mode::CreateIfMissing, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;

    EXPECT_FALSE(SqliteStore::Open(dir_ / "missing.sqlite", SqliteStore::Mode::MustExist, error));
    // Refusing is not enough: in this mode the attempt must not leave an empty file behind, as
    // SQLite's plain open would.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.sqlite"));

    // The stream is a temporary that closes at the end of this statement, so the text is in the
    // file before the store looks at it.
    std::ofstream(dir_ / "text.sqlite") << "these are not records\n";
    EXPECT_FALSE(SqliteStore::Open(dir_ / "text.sqlite", SqliteStore::Mode::CreateIfMissing, error));
    EXPECT_FALSE(error.empty());
}

// Several programs of one station start on a new file at once and each keeps its records.
TEST_F(SqliteStoreTest, SeveralProcessesWriteAtOnce) {
    constexpr int kProcesses = 6;
    constexpr int kEach = 40;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            std::string error;
            // Each child opens the store after the fork, because an SQLite connection must not be
            // carried from one process into another.
            auto store = SqliteStore::Open(File(), SqliteStore::Mode::CreateIfMissing, error);
            bool ok = store != nullptr;
            // Process p uses the numbers p * 1000 to p * 1000 + 39, so no two processes share a
            // record. The loop stops at the first failure, which the exit code then reports.
            for (int n = 0; ok && n < kEach; ++n) ok = store->Add(SampleRecord(p * 1000 + n), error);
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto store = Open();
    std::set<std::string> ids;
    // Collected as a set, so a record listed twice could not make up for a lost one: 6 processes
    // with 40 records each must give 240 different ids.
    for (const auto& r : All(*store)) ids.insert(r.id);
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kProcesses * kEach));
}

TEST_F(SqliteStoreTest, TwoProgramsOpeningANewFileAtOnceBothGetIt) {
    // While one switches a new file to WAL, the other's switch is refused at once unless it is
    // tried again: about one open in ten failed so.
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
        // Every round needs a new name, since the switch being raced for happens only on a fresh
        // file.
        const auto file = dir_ / ("new-" + std::to_string(round) + ".sqlite");
        // Both children inherit this moment, 20 ms ahead, so the time taken by forking does not
        // decide who comes first. They spin and do not sleep, to reach Open as close together as
        // possible.
        const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        std::vector<pid_t> children;
        for (int p = 0; p < 2; ++p) {
            const pid_t pid = fork();
            if (pid == 0) {
                while (std::chrono::steady_clock::now() < start) {
                }
                std::string error;
                _exit(SqliteStore::Open(file, SqliteStore::Mode::CreateIfMissing, error) ? 0 : 1);
            }
            children.push_back(pid);
        }
        for (pid_t pid : children) {
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
    }
}

TEST_F(SqliteStoreTest, TextsFromTheFileAreBounded) {
    // Opened and closed only to create the tables in their current form, which the plain INSERT
    // below then fills.
    auto store = Open();
    store.reset();
    const std::string huge(100000, 'x');
    // Goes past the store, so whatever Add may limit is not applied. No columns are named, so the
    // values must match the table in number and order: a column added to the schema needs a value
    // here too.
    RunSql({"INSERT INTO records VALUES ('big', 1, '" + huge + "', 'o', 'v', 's', 'p', 'f', 'i', 'd', -5, NULL, "
            "'h', 'write', 'written', 0, '1,,2', -3, 0, '', '', '', '" + huge + "')"});
    store = Open();
    std::string error;
    const auto r = store->Find("big", error);
    ASSERT_TRUE(r) << error;
    // An oversized text is cut to the limit and the record still comes back; one bad field does
    // not make it unreadable.
    EXPECT_EQ(r->station.size(), kMaxFieldBytes);
    EXPECT_EQ(r->cause.size(), kMaxFieldBytes);
    // The row holds -5 and -3 where these counts are read. They must come back as 0, not wrap
    // round to huge unsigned numbers.
    EXPECT_EQ(r->image_length, 0u);
    EXPECT_EQ(r->duration_ms, 0u);
    EXPECT_FALSE(r->image_checksum);
}

}  // namespace
}  // namespace ff::records

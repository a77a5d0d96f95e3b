// Records against a real PostgreSQL server. The test script starts a throwaway one and names it
// in FLASHFEEDER_TEST_POSTGRES (and how to stop and start it in FLASHFEEDER_TEST_POSTGRES_CTL);
// without it these tests skip.
#include <gmock/gmock.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "record_fixtures.h"
#include "records/postgres_store.h"
#include "records/recorder.h"
#include "records/schema.h"
#include "records_cli_support.h"

namespace ff::records {
namespace {

using ff::testing_support::ProgramRun;
using testing::HasSubstr;
using testing::Not;
using testing_support::InsertOldRecord;
using testing_support::kOldRecordCauses;
using testing_support::kSchemaVersion1;
using testing_support::kVersion1RecordId;
using testing_support::SampleRecord;

// One database per test on the shared server, dropped afterwards.
class PostgresTest : public testing_support::RecordsCliTest {
protected:
    // The skip returns before the base class is set up and before database_ is filled. TearDown
    // takes the empty name as the sign that there is nothing to undo.
    void SetUp() override {
        const char* base = std::getenv("FLASHFEEDER_TEST_POSTGRES");
        if (base == nullptr || base[0] == '\0') {
            GTEST_SKIP() << "FLASHFEEDER_TEST_POSTGRES is not set: no PostgreSQL server to test against "
                            "(scripts/test.sh starts one)";
        }
        RecordsCliTest::SetUp();
        base_ = base;
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        // PostgreSQL folds unquoted names in SQL to lower case but takes the name in a connection
        // URL as it stands, so a mixed-case name would be created as one database and looked for
        // as another. The process id keeps parallel runs apart. Names are cut at 63 bytes by
        // default, so a very long test name would lose that id.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        database_ = "ff_" + name + "_" + std::to_string(::getpid());
        // FORCE ends sessions still connected to the database, which would otherwise make the drop
        // fail. Dropping and creating go in separate calls, as neither may run inside a
        // transaction block.
        Admin("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
        Admin("CREATE DATABASE " + database_);
        url_ = UrlOf(database_);
    }
    void TearDown() override {
        if (database_.empty()) return;
        // A test that failed between stopping and starting the server leaves it down, and then
        // neither the drop below nor the next test could connect.
        EnsureServerUp();
        Admin("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
        RecordsCliTest::TearDown();
    }

    // postgresql://user@/postgres?host=... with another database.
    std::string UrlOf(const std::string& database) const {
        const auto slash = base_.find("@/") + 1;
        const auto query = base_.find('?', slash);
        return base_.substr(0, slash + 1) + database + (query == std::string::npos ? "" : base_.substr(query));
    }
    void Admin(const std::string& sql) const { Run(UrlOf("postgres"), sql); }
    // Runs `sql` and returns the first column of each row.
    static std::vector<std::string> Run(const std::string& url, const std::string& sql) {
        PGconn* conn = PQconnectdb(url.c_str());
        std::vector<std::string> rows;
        EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
        PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
        PGresult* r = PQexec(conn, sql.c_str());
        const auto status = PQresultStatus(r);
        EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(conn);
        for (int i = 0; status == PGRES_TUPLES_OK && i < PQntuples(r); ++i) rows.emplace_back(PQgetvalue(r, i, 0));
        PQclear(r);
        PQfinish(conn);
        return rows;
    }
    std::vector<std::string> Query(const std::string& sql) const { return Run(url_, sql); }
    std::size_t Count(const std::string& sql) const { return std::stoul(Query(sql).at(0)); }

    // A failed ASSERT here returns only from this method, and the calling test goes on. The flag
    // changes only after the command has succeeded, so it tells the last state known to be
    // reached.
    void Server(const std::string& action) {
        const char* ctl = std::getenv("FLASHFEEDER_TEST_POSTGRES_CTL");
        ASSERT_NE(ctl, nullptr) << "FLASHFEEDER_TEST_POSTGRES_CTL names the server's start and stop command";
        ASSERT_EQ(std::system((std::string(ctl) + " " + action).c_str()), 0) << action;
        server_down_ = action == "stop";
    }
    void EnsureServerUp() {
        if (server_down_) Server("start");
    }

    std::string base_;
    std::string database_;
    std::string url_;
    bool server_down_ = false;
};

TEST_F(PostgresTest, AWriteIsRecordedOnTheStationAndCentrally) {
    const ProgramRun flash = Cli({"--driver=sim", "--json", "--records", url_, "flash", SmallImage()});
    ASSERT_EQ(flash.exit_code, 0) << flash.err;
    const auto ids = RecordIds(flash.out);
    ASSERT_EQ(ids.size(), 1u);

    std::string error;
    auto local = SqliteStore::Open(StationFile(), SqliteStore::Mode::MustExist, error);
    ASSERT_TRUE(local) << error;
    const auto on_station = local->Find(ids[0], error);
    ASSERT_TRUE(on_station) << error;
    PostgresStore central(url_);
    const auto in_center = central.Find(ids[0], error);
    ASSERT_TRUE(in_center) << error;
    EXPECT_EQ(*in_center, *on_station);
    EXPECT_EQ(in_center->image_sha256, PayloadSha256());
    EXPECT_GT(in_center->log.size(), 3u);
    // Starts at 1 so that a count that was never filled in cannot pass for the expected 0.
    std::uint64_t waiting = 1;
    ASSERT_TRUE(local->CountUnforwarded(waiting, error));
    EXPECT_EQ(waiting, 0u);

    // Reading commands read the central database when it is configured.
    const ProgramRun list = Cli({"--records", url_, "records", "list", "--json", "--serial", "1000001"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    ASSERT_EQ(JsonLines(list.out).size(), 1u);
    EXPECT_EQ(JsonLines(list.out)[0]["record_id"], ids[0]);
}

TEST_F(PostgresTest, TwentyWritesDuringAnOutageArriveOnce) {
    const std::string image = SmallImage();
    ASSERT_EQ(Cli({"--records", url_, "records", "sync"}).exit_code, 0);  // the schema is made
    Server("stop");
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) {
        const ProgramRun flash = Cli({"--driver=sim", "--json", "--records", url_, "flash", image});
        // The write succeeds although the central server is down: its record stays in the
        // station's file, and an outage must not turn a good flash into a failure.
        ASSERT_EQ(flash.exit_code, 0) << flash.err;
        const auto written = RecordIds(flash.out);
        ASSERT_EQ(written.size(), 1u);
        ids.push_back(written[0]);
    }
    const ProgramRun refused = Cli({"--records", url_, "records", "sync"});
    EXPECT_EQ(refused.exit_code, 12);
    EXPECT_THAT(refused.out, HasSubstr("forwarded 0 records"));
    EXPECT_THAT(refused.out, HasSubstr("20 waiting"));
    Server("start");

    // The next write's program forwards what waited, then its own record.
    const ProgramRun after = Cli({"--driver=sim", "--json", "--records", url_, "flash", image});
    ASSERT_EQ(after.exit_code, 0) << after.err;
    ids.push_back(RecordIds(after.out).at(0));
    const ProgramRun sync = Cli({"--records", url_, "records", "sync"});
    EXPECT_EQ(sync.exit_code, 0) << sync.err;
    // Nothing is left for this sync to send, which shows that the flash before it had already
    // forwarded the 20 waiting records and its own.
    EXPECT_THAT(sync.out, HasSubstr("forwarded 0 records"));
    EXPECT_THAT(sync.out, HasSubstr("0 waiting"));

    // The programs ran one after another, so ordering by time gives the order of writing.
    // Comparing the whole list finds a lost, doubled or foreign record at once.
    const auto central_ids = Query("SELECT record_id FROM records ORDER BY time_ms");
    EXPECT_EQ(central_ids, ids);
    EXPECT_EQ(Count("SELECT count(*) FROM (SELECT record_id, line_no FROM record_log GROUP BY 1, 2 "
                    "HAVING count(*) > 1) AS doubled"),
              0u);
    std::string error;
    auto local = SqliteStore::Open(StationFile(), SqliteStore::Mode::MustExist, error);
    ASSERT_TRUE(local) << error;
    // The first record was written during the outage and the last one after it, so both ways to
    // the central database are checked for complete logs.
    for (const std::string& id : {ids.front(), ids.back()}) {
        EXPECT_EQ(Count("SELECT count(*) FROM record_log WHERE record_id = '" + id + "'"),
                  local->Find(id, error)->log.size());
    }
}

// The central database committed a batch, but the station never learnt it (a crash, a lost
// reply): the batch goes again and is kept once.
TEST_F(PostgresTest, ARecordSentAgainIsKeptOnce) {
    RecordsLocation location{RecordsLocation::Kind::Central, dir_ / "station.sqlite", url_, {}};
    std::string error;
    // Opened with false, and Forward is called by hand below: the expected 5 holds only if nothing
    // has been forwarded before that call.
    auto recorder = Recorder::Open(location, false, nullptr, error);
    ASSERT_TRUE(recorder) << error;
    std::vector<WriteRecord> records;
    for (int n = 0; n < 5; ++n) {
        records.push_back(SampleRecord(n, 1000 + n));
        ASSERT_TRUE(recorder->Record(records.back(), error)) << error;
    }
    // Goes straight to the central store, past the recorder, so the station still counts these
    // three as waiting.
    ASSERT_TRUE(recorder->central()->AddMany({records[0], records[1], records[2]}, error)) << error;
    const ForwardResult result = recorder->Forward();
    EXPECT_EQ(result.error, "");
    // All five count as forwarded, including the three already there, as the station must be able
    // to mark them done. The table still has 5 rows, not 8, and with three lines per sample record
    // the log has 15, not 24.
    EXPECT_EQ(result.forwarded, 5u);
    EXPECT_EQ(Count("SELECT count(*) FROM records"), 5u);
    EXPECT_EQ(Count("SELECT count(*) FROM record_log"), 5u * records[0].log.size());
    EXPECT_EQ(*recorder->central()->Find(records[4].id, error), records[4]);
}

TEST_F(PostgresTest, TenStationsInsertAtOnce) {
    // Made once before the threads start, because SmallImage writes to members of the fixture that
    // the threads would otherwise share.
    const std::string image = SmallImage();
    std::vector<ProgramRun> runs(10);
    std::vector<std::thread> stations;
    for (int s = 0; s < 10; ++s) {
        stations.emplace_back([&, s] {
            // Each station has its own data folder and so its own file; the programs meet only in
            // the central database. The vector of runs has its full size from the start, so each
            // thread writes its own element without a lock.
            const auto home = dir_ / ("station-" + std::to_string(s));
            runs[s] = Cli({"--driver=sim", "--station", "station-" + std::to_string(s), "--records", url_, "flash",
                           image},
                          (home / "data").string(), home);
        });
    }
    for (auto& t : stations) t.join();
    for (const auto& run : runs) EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(Count("SELECT count(*) FROM records"), 10u);
    EXPECT_EQ(Count("SELECT count(DISTINCT station) FROM records"), 10u);
    EXPECT_EQ(Query("SELECT max(version) FROM schema_info"), std::vector<std::string>{std::to_string(kSchemaVersion)});
    // All ten programs may find the database empty and try to make the schema together. A single
    // version row shows that only one of them did it.
    EXPECT_EQ(Count("SELECT count(*) FROM schema_info"), 1u);

    // The central database answers for all stations at once.
    const ProgramRun yield = Cli({"--records", url_, "records", "yield", "--by", "station", "--json"});
    ASSERT_EQ(yield.exit_code, 0) << yield.err;
    const auto groups = JsonLines(yield.out);
    ASSERT_EQ(groups.size(), 10u) << yield.out;
    for (const auto& g : groups) {
        EXPECT_EQ(g["devices"], 1);
        EXPECT_EQ(g["first_pass"], 1);
    }
    const ProgramRun repeats = Cli({"--records", url_, "records", "repeats", "--json"});
    ASSERT_EQ(repeats.exit_code, 0) << repeats.err;
    ASSERT_EQ(JsonLines(repeats.out).size(), 1u) << "the one simulated serial, written at ten stations";
    EXPECT_EQ(JsonLines(repeats.out)[0]["writes"], 10);
}

// A server that is up but holds a statement (a lock taken by another session) does not hold the
// run once it is cancelled, and the statement is cancelled on the server too.
TEST_F(PostgresTest, ACancelEndsAStatementTheServerHolds) {
    {
        PostgresStore central(url_);
        std::string error;
        ASSERT_TRUE(central.Connect(error)) << error;
    }
    PGconn* locker = PQconnectdb(url_.c_str());
    ASSERT_EQ(PQstatus(locker), CONNECTION_OK);
    PQclear(PQexec(locker, "BEGIN"));
    // The lock lasts only as long as its transaction, hence the BEGIN. This mode conflicts with
    // all others, so even a plain read of the table would wait.
    PGresult* locked = PQexec(locker, "LOCK TABLE records IN ACCESS EXCLUSIVE MODE");
    ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQerrorMessage(locker);
    PQclear(locked);

    std::atomic<bool> cancelled{false};
    PostgresStore central(url_, [&] { return cancelled.load(); });
    std::string error;
    // Plain variables are enough for the result and the error, as they are read only after the
    // join; done is read while the thread runs and must be atomic.
    bool added = true;
    std::atomic<bool> done{false};
    std::thread adding([&] {
        added = central.Add(SampleRecord(5), error);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Must stay an EXPECT: an ASSERT would leave the test with the thread still joinable, and its
    // destructor would end the whole program.
    EXPECT_FALSE(done.load()) << "the insert waits for the lock";
    const auto cancel_at = std::chrono::steady_clock::now();
    cancelled = true;
    adding.join();
    EXPECT_LT(std::chrono::steady_clock::now() - cancel_at, std::chrono::milliseconds(2000));
    EXPECT_FALSE(added);
    EXPECT_THAT(error, HasSubstr("stopped"));
    // The server ends the waiting statement: nothing of this program is left waiting for the lock.
    std::size_t waiting = 1;
    // The server may take a moment to act on the cancel, so this asks up to 100 times, 50 ms
    // apart, about 5 s in all. The view it reads is not touched by the table lock.
    for (int i = 0; i < 100 && waiting > 0; ++i) {
        waiting = Count("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'flashfeeder' "
                        "AND wait_event_type = 'Lock'");
        if (waiting > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(waiting, 0u);
    // Has to come before the count of records, which would otherwise wait for this lock for ever.
    PQclear(PQexec(locker, "ROLLBACK"));
    PQfinish(locker);
    EXPECT_EQ(Count("SELECT count(*) FROM records"), 0u);
}

TEST_F(PostgresTest, MigratesADatabaseOfThePreviousVersion) {
    // Every statement runs on its own connection and is committed by itself, so the store finds a
    // finished old database when it connects.
    for (const char* sql : kSchemaVersion1) Query(sql);
    PostgresStore central(url_);
    std::string error;
    ASSERT_TRUE(central.Connect(error)) << error;
    const auto old = central.Find(kVersion1RecordId, error);
    ASSERT_TRUE(old) << error;
    EXPECT_EQ(old->serial, "1000777");
    // Version 1 had no table for log lines, so a migrated record has none to show.
    EXPECT_TRUE(old->log.empty());
    const WriteRecord fresh = SampleRecord(3);
    ASSERT_TRUE(central.Add(fresh, error)) << error;
    EXPECT_EQ(*central.Find(fresh.id, error), fresh);
    EXPECT_EQ(Query("SELECT version FROM schema_info"), std::vector<std::string>{std::to_string(kSchemaVersion)});
}

TEST_F(PostgresTest, OldRecordsGetTheCauseTheirResultTells) {
    for (const char* sql : kSchemaVersion1) Query(sql);
    // These inserts name no columns and fit only the 18 of version 1, so they must run before
    // Connect migrates the table.
    for (const auto& r : kOldRecordCauses) Query(InsertOldRecord(r));
    PostgresStore central(url_);
    std::string error;
    ASSERT_TRUE(central.Connect(error)) << error;
    // This record's result is "written", but its protected sectors are "0,1", and these decide the
    // cause.
    EXPECT_EQ(central.Find(kVersion1RecordId, error)->cause, "protected");
    for (const auto& r : kOldRecordCauses) {
        const auto found = central.Find(r.id, error);
        ASSERT_TRUE(found) << r.id << error;
        EXPECT_EQ(found->cause, r.cause) << r.id;
    }
}

TEST_F(PostgresTest, ANewerSchemaIsRefused) {
    PostgresStore central(url_);
    std::string error;
    ASSERT_TRUE(central.Connect(error)) << error;
    // Connect has made the version row that this changes. The 7 must stay above kSchemaVersion, or
    // the refusal is no longer tested.
    Query("UPDATE schema_info SET version = 7");
    const ProgramRun sync = Cli({"--records", url_, "records", "list"});
    // The same exit code as for a sync that cannot reach the server, so only the message tells the
    // two apart.
    EXPECT_EQ(sync.exit_code, 12);
    EXPECT_THAT(sync.err, HasSubstr("schema version 7, newer than this program knows"));
}

}  // namespace
}  // namespace ff::records

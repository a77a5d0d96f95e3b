// The command-line program's records on the station, as a production line uses them.
#include <gmock/gmock.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "records/schema.h"
#include "records/sqlite_store.h"
#include "record_fixtures.h"
#include "records_cli_support.h"
#include "silent_server.h"

namespace ff::records {
namespace {

using testing::HasSubstr;
using testing::Not;
using ff::testing_support::ProgramRun;
using testing_support::RecordsCliTest;

// The name of the user the tests run as, which the program runs as too.
std::string UserName() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr ? entry->pw_name : "uid " + std::to_string(::getuid());
}

TEST_F(RecordsCliTest, AWriteLeavesOneRecordWithResultAndDigest) {
    const std::string image = SmallImage();
    const ProgramRun flash = Cli({"--driver=sim", "--json", "--station", "line-7", "flash", image});
    ASSERT_EQ(flash.exit_code, 0) << flash.err;
    const auto ids = RecordIds(flash.out);
    ASSERT_EQ(ids.size(), 1u) << flash.out;

    const ProgramRun list = Cli({"records", "list", "--json"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    const auto records = JsonLines(list.out);
    ASSERT_EQ(records.size(), 1u) << list.out;
    const auto& r = records[0];
    EXPECT_EQ(r["record_id"], ids[0]) << "the result event and the record name the id alike";
    EXPECT_FALSE(r.contains("id"));
    EXPECT_EQ(r["schema_version"], kSchemaVersion);
    EXPECT_EQ(r["confirmation"], "not asked");
    EXPECT_EQ(r["firmware_after"], "");
    EXPECT_EQ(r["result"], "written");
    EXPECT_EQ(r["stage"], "write");
    EXPECT_EQ(r["image_sha256"], PayloadSha256());
    EXPECT_EQ(r["image_length"], 4096);
    EXPECT_EQ(r["serial"], "1000001");
    EXPECT_EQ(r["port"], "1-1");
    EXPECT_EQ(r["station"], "line-7");
    EXPECT_EQ(r["firmware_before"], "PRMA-10.65;");
    EXPECT_EQ(r["image_checksum"], ImageChecksum());
    EXPECT_EQ(r["operator"], UserName());

    const ProgramRun show = Cli({"records", "show", ids[0]});
    ASSERT_EQ(show.exit_code, 0) << show.err;
    EXPECT_THAT(show.out, HasSubstr("Серийный номер 1000001"));
    EXPECT_THAT(show.out, HasSubstr("Прошивка завершена успешно"));
    const ProgramRun show_json = Cli({"records", "show", "--json", ids[0]});
    const auto shown = JsonLines(show_json.out);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_GT(shown[0]["log"].size(), 3u);
}

TEST_F(RecordsCliTest, ListingsFilterAndTakeEveryFormat) {
    const std::string image = SmallImage();
    ASSERT_EQ(Cli({"--driver=sim", "--station", "a", "flash", image}).exit_code, 0);
    ASSERT_EQ(Cli({"--driver=sim", "--station", "b", "flash", image}).exit_code, 0);
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::size_t lines;  // output lines
    };
    const std::vector<Case> cases = {
        {{"records", "list"}, 0, 3},  // a header and two records
        {{"records", "list", "--station", "b"}, 0, 2},
        {{"records", "list", "--serial", "1000001", "--result", "written", "--port", "1-1"}, 0, 3},
        {{"records", "list", "--serial", "999"}, 0, 1},
        {{"records", "list", "--since", "1h"}, 0, 3},
        {{"records", "list", "--until", "2000-01-01"}, 0, 1},
        {{"records", "list", "--csv", "--limit", "1"}, 0, 2},
        {{"records", "list", "--since", "last tuesday"}, 2, 0},
        {{"records", "list", "--result", "great"}, 2, 0},
        {{"records", "list", "--json", "--csv"}, 2, 0},
        {{"records", "show", "no-such-record"}, 3, 0},  // nothing found, as with a device; not a usage error
        {{"--records", "", "records", "list"}, 2, 0},    // an empty location names nothing
        {{"records", "list", "--csv", "--csv-separator", "ab"}, 2, 0},
        {{"records", "yield", "--by", "week"}, 2, 0},
        {{"records", "yield", "--since", "1h"}, 0, 2},   // a header and today
        {{"records", "repeats", "--csv"}, 0, 2},         // a header and the one device written twice
    };
    for (const Case& c : cases) {
        const ProgramRun run = Cli(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << testing::PrintToString(c.args) << run.err;
        EXPECT_EQ(static_cast<std::size_t>(std::count(run.out.begin(), run.out.end(), '\n')), c.lines)
            << testing::PrintToString(c.args) << run.out;
    }
}

TEST_F(RecordsCliTest, OffLeavesNoRecord) {
    const ProgramRun flash = Cli({"--driver=sim", "--records", "off", "flash", SmallImage()});
    EXPECT_EQ(flash.exit_code, 0) << flash.err;
    EXPECT_FALSE(std::filesystem::exists(StationFile()));
    EXPECT_EQ(Cli({"--records", "off", "records", "list"}).exit_code, 2);
}

// A records name is a file's path, whatever it looks like: a name SQLite would take as a URI
// (one that keeps nothing, or that opens another file) holds the record under that very name.
TEST_F(RecordsCliTest, ANameThatLooksLikeAUriIsAPathAsAnyOther) {
    const std::filesystem::path work = dir_ / "work";
    std::filesystem::create_directories(work);
    // Run in `work`, where the relative name is looked for.
    const auto in_work = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-c", "cd \"$0\" && exec \"$@\"", work.string(), CLI_PROGRAM});
        ff::testing_support::RunOptions options;
        options.env = {"XDG_DATA_HOME=" + (dir_ / "data").string(), "FLASHFEEDER_RECORDS="};
        return ff::testing_support::RunProgram("/bin/sh", args, dir_, options);
    };
    for (const std::string& name :
         std::vector<std::string>{"file:m.sqlite?mode=memory", "file:" + (dir_ / "elsewhere.sqlite").string()}) {
        const ProgramRun run = in_work({"--records", name, "--driver=sim", "--json", "flash", SmallImage()});
        ASSERT_EQ(run.exit_code, 0) << name << run.err;
        const auto ids = RecordIds(run.out);
        ASSERT_EQ(ids.size(), 1u) << name << run.out;
        const ProgramRun shown = in_work({"--records", name, "records", "show", ids[0]});
        EXPECT_EQ(shown.exit_code, 0) << name << shown.err;
        EXPECT_TRUE(std::filesystem::is_regular_file(work / name)) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere.sqlite"));
}

// A write whose record could not be kept is never begun, and the reason and the exit code say so.
TEST_F(RecordsCliTest, RecordsThatCannotBeKeptStopTheRunBeforeAnyWrite) {
    std::filesystem::create_directories(dir_ / "folder");
    {
        std::string error;
        auto newer = SqliteStore::Open(dir_ / "newer.sqlite", SqliteStore::Mode::CreateIfMissing, error);
        ASSERT_TRUE(newer) << error;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "newer.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE schema_info SET version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    struct Case {
        std::string records;
        std::string says;
    };
    for (const Case& c : {Case{(dir_ / "folder").string(), "not a regular file"},
                          Case{(dir_ / "newer.sqlite").string(), "schema version 99, newer than this program knows"}}) {
        const ProgramRun flash = Cli({"--driver=sim", "--records", c.records, "flash", SmallImage()});
        EXPECT_EQ(flash.exit_code, 12) << c.records;
        EXPECT_THAT(flash.err, HasSubstr(c.says));
        EXPECT_THAT(flash.out, Not(HasSubstr("summary:")));
        const ProgramRun list = Cli({"--records", c.records, "records", "list"});
        EXPECT_EQ(list.exit_code, 12);
        EXPECT_THAT(list.err, HasSubstr(c.says));
    }
}

TEST_F(RecordsCliTest, BadCentralUrlsAreRefusedAtStartWithoutTheirPassword) {
    for (const std::string url : {"postgresql://line:s3cret@db.plant:port/records",
                                  "postgresql://line:s3cret@db.plant/records?frobnicate=1",
                                  "postgres://line:s3cret@[db.plant/records", "pgsql://line:s3cret@db.plant/records"}) {
        const ProgramRun flash = Cli({"--driver=sim", "--records", url, "flash", SmallImage()});
        EXPECT_EQ(flash.exit_code, 2) << url;
        EXPECT_THAT(flash.err, HasSubstr("records"));
        EXPECT_THAT(flash.err + flash.out, Not(HasSubstr("s3cret")));
        EXPECT_THAT(flash.out, Not(HasSubstr("summary:")));
        EXPECT_EQ(Cli({"--records", url, "records", "sync"}).exit_code, 2);
    }
}

// A central database that cannot be reached is no reason to stop a line: the record is kept on
// the station and waits.
TEST_F(RecordsCliTest, UnreachableCentralDatabaseKeepsRecordsOnTheStation) {
    const std::string url = "postgresql://line:s3cret@/records?host=" + (dir_ / "no-server").string();
    const ProgramRun flash = Cli({"--driver=sim", "--records", url, "flash", SmallImage()});
    EXPECT_EQ(flash.exit_code, 0) << flash.err;
    EXPECT_THAT(flash.out + flash.err, HasSubstr("not reachable"));
    EXPECT_THAT(flash.out + flash.err, Not(HasSubstr("s3cret")));
    std::string error;
    auto local = SqliteStore::Open(StationFile(), SqliteStore::Mode::MustExist, error);
    ASSERT_TRUE(local) << error;
    std::uint64_t waiting = 0;
    ASSERT_TRUE(local->CountUnforwarded(waiting, error));
    EXPECT_EQ(waiting, 1u);
    const ProgramRun sync = Cli({"--records", url, "records", "sync"});
    EXPECT_EQ(sync.exit_code, 12);
    EXPECT_THAT(sync.out, HasSubstr("1 waiting"));
    EXPECT_THAT(sync.err + sync.out, Not(HasSubstr("s3cret")));
}

TEST_F(RecordsCliTest, CsvForSpreadsheetsOfEveryLocale) {
    const std::string image = SmallImage();
    ASSERT_EQ(Cli({"--driver=sim", "--station", "=HYPERLINK(\"x\")", "--operator", "Иванов", "--batch",
                   "-WO 7", "flash", image})
                  .exit_code,
              0);
    const ProgramRun csv = Cli({"records", "list", "--csv", "--csv-separator", ";", "--csv-bom"});
    ASSERT_EQ(csv.exit_code, 0) << csv.err;
    ASSERT_TRUE(csv.out.starts_with("\xEF\xBB\xBFrecord_id;time;station;operator;batch;")) << csv.out;
    EXPECT_THAT(csv.out, HasSubstr(";\"'=HYPERLINK(\"\"x\"\")\";Иванов;'-WO 7;"))
        << "a formula is neutralised, then quoted for its quotes";
    EXPECT_THAT(csv.out, HasSubstr(";\"PRMA-10.65;\";")) << "a version text holding the separator is quoted";
    const ProgramRun tabs = Cli({"records", "list", "--csv", "--csv-separator", "tab"});
    ASSERT_EQ(tabs.exit_code, 0) << tabs.err;
    EXPECT_TRUE(tabs.out.starts_with("record_id\ttime\tstation\t")) << tabs.out;
    EXPECT_THAT(tabs.out, HasSubstr("\tPRMA-10.65;\t"));
    const ProgramRun plain = Cli({"records", "list", "--csv"});
    EXPECT_TRUE(plain.out.starts_with("record_id,time,")) << "no byte order mark unless asked for";
}

TEST_F(RecordsCliTest, YieldAndRepeatsAnswerInEveryFormat) {
    const std::string image = SmallImage();
    ASSERT_EQ(Cli({"--driver=sim", "--batch", "WO-1", "flash", image}).exit_code, 0);
    ASSERT_EQ(Cli({"--driver=sim", "--batch", "WO-2", "flash", image}).exit_code, 0);
    const ProgramRun by_batch = Cli({"records", "yield", "--by", "batch", "--json"});
    ASSERT_EQ(by_batch.exit_code, 0) << by_batch.err;
    const auto groups = JsonLines(by_batch.out);
    ASSERT_EQ(groups.size(), 2u) << by_batch.out;
    for (const auto& g : groups) {
        EXPECT_EQ(g["schema_version"], kSchemaVersion);
        EXPECT_EQ(g["by"], "batch");
        EXPECT_EQ(g["attempts"], 1);
        EXPECT_EQ(g["devices"], 1);
        EXPECT_EQ(g["written"], 1);
        EXPECT_EQ(g["confirmed"], 0);
        EXPECT_EQ(g["first_pass_yield"], 1.0);
        EXPECT_TRUE(g["failures_by_stage"].empty());
    }
    EXPECT_EQ(groups[0]["group"], "WO-1");
    const ProgramRun by_image = Cli({"records", "yield", "--by", "image", "--csv"});
    ASSERT_EQ(by_image.exit_code, 0) << by_image.err;
    EXPECT_THAT(by_image.out, HasSubstr("image,image_version,attempts,devices,written,confirmed,first_pass,"
                                        "first_pass_yield,failed_open,failed_identify,failed_check,failed_write,"
                                        "failed_confirm,failed_other\n" +
                                        PayloadSha256() + ",PRMA-10.65;,2,1,1,0,1,1.0000,0,0,0,0,0,0\n"));
    const ProgramRun repeats = Cli({"records", "repeats", "--json"});
    ASSERT_EQ(repeats.exit_code, 0) << repeats.err;
    const auto repeated = JsonLines(repeats.out);
    ASSERT_EQ(repeated.size(), 1u) << repeats.out;
    EXPECT_EQ(repeated[0]["serial"], "1000001");
    EXPECT_EQ(repeated[0]["writes"], 2);
    EXPECT_EQ(repeated[0]["schema_version"], kSchemaVersion);
    const ProgramRun table = Cli({"records", "repeats"});
    EXPECT_THAT(table.out, HasSubstr("1000001"));
}

// SIGTERM ends the program at once, exit 130, whatever the records path is waiting for.
TEST_F(RecordsCliTest, SigtermEndsEveryRecordsWait) {
    ff::testing_support::SilentServer server;
    ASSERT_TRUE(server.ok());
    using std::chrono::milliseconds;
    // Well below the central database's connection time-out, set to a minute here, and the 15 s
    // wait for a held file, yet far above what a stop takes on a busy machine (2.5 s seen, with a
    // sanitizer and twice as many programs as cores). The signals come late enough that a
    // program slowed by a sanitizer has its handler in place.
    const milliseconds limit(8000);
    const std::string central = server.Url() + "&connect_timeout=60";

    // A write while the central database never answers; the built-in image takes seconds.
    const ProgramRun flash =
        Cli({"--driver=sim", "--records", central, "flash"}, {}, dir_, {{milliseconds(1500), SIGTERM}});
    EXPECT_EQ(flash.exit_code, 130) << flash.err;
    EXPECT_LT(flash.after_last_signal, limit);

    // Forwarding the record that write left on the station.
    const ProgramRun sync = Cli({"--records", central, "records", "sync"}, {}, dir_, {{milliseconds(1500), SIGTERM}});
    EXPECT_EQ(sync.exit_code, 130) << sync.err;
    EXPECT_LT(sync.after_last_signal, limit);
    EXPECT_THAT(sync.out, HasSubstr("1 waiting"));

    // The station's file held by another program.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(StationFile().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const ProgramRun held = Cli({"--driver=sim", "flash", SmallImage()}, {}, dir_, {{milliseconds(1500), SIGTERM}});
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(held.exit_code, 130) << held.err;
    EXPECT_LT(held.after_last_signal, limit);
    EXPECT_THAT(held.out, Not(HasSubstr("summary:"))) << "no device was touched";
}

// A stop does not cost a device that was written its record: while another program holds the
// station's file, the record waits for it (up to the store's bound) rather than being dropped.
TEST_F(RecordsCliTest, AStopKeepsTheRecordOfAWriteWhileTheFileIsHeld) {
    using std::chrono::milliseconds;
    const std::string image = SmallImage();
    const auto scenario = dir_ / "scenario.json";
    std::ofstream(scenario) << R"({"devices": [{"serial": "7"}]})";
    ProgramRun flash;
    // Written within a few tens of milliseconds, then confirmed for up to 20 s; stopped at 2 s.
    std::thread program([&] {
        flash = Cli({"--driver=sim:" + scenario.string(), "--json", "flash", image, "--confirm", "--confirm-timeout", "20"},
                    {}, dir_ / "run", {{milliseconds(2000), SIGTERM}});
    });
    // Held from before the stop until well after it.
    std::this_thread::sleep_for(milliseconds(1000));
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(StationFile().c_str(), &holder), SQLITE_OK);
    sqlite3_busy_timeout(holder, 5000);  // while the program is still opening the file
    const int held = sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    std::this_thread::sleep_for(milliseconds(2500));
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    program.join();
    ASSERT_EQ(held, SQLITE_OK);
    EXPECT_EQ(flash.exit_code, 130) << flash.err;
    const std::vector<std::string> ids = RecordIds(flash.out);
    ASSERT_EQ(ids.size(), 1u) << flash.out << flash.err;
    const ProgramRun listed = Cli({"records", "show", ids[0], "--json"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_THAT(listed.out, HasSubstr(R"("confirmation":"interrupted")")) << listed.out;
}

// A station file the program may not write is found before any device is touched.
TEST_F(RecordsCliTest, AReadOnlyStationFileStopsTheRunBeforeAnyWrite) {
    const char* setpriv = "/usr/bin/setpriv";
    const bool superuser = ::geteuid() == 0;
    if (superuser && !std::filesystem::exists(setpriv)) {
        GTEST_SKIP() << "setpriv (util-linux) is needed to run as another user than the superuser";
    }
    if (superuser) {
        // A build tree in a folder only its owner may enter (a private temporary folder) keeps
        // the other user from the program itself, which would prove nothing about the file.
        const ProgramRun reach = ff::testing_support::RunProgram(
            setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", CLI_PROGRAM, "--version"}, dir_);
        if (reach.exit_code != 0) GTEST_SKIP() << "another user cannot run " << CLI_PROGRAM << ": " << reach.err;
    }
    const std::string image = SmallImage();
    const auto file = dir_ / "readonly.sqlite";
    {
        std::string error;
        auto store = SqliteStore::Open(file, SqliteStore::Mode::CreateIfMissing, error);
        ASSERT_TRUE(store) << error;
    }
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
    std::filesystem::permissions(image, std::filesystem::perms::owner_read | std::filesystem::perms::others_read);
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::others_read);
    // As another user than the file's owner: the superuser would write it whatever it says.
    ff::testing_support::RunOptions options;
    options.env = {"XDG_DATA_HOME=" + (dir_ / "data").string()};
    std::vector<std::string> args = {"--driver=sim", "--records", file.string(), "flash", image};
    if (superuser) args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", CLI_PROGRAM});
    const ProgramRun flash = ff::testing_support::RunProgram(superuser ? setpriv : CLI_PROGRAM, args, dir_, options);
    EXPECT_EQ(flash.exit_code, 12) << flash.err;
    EXPECT_THAT(flash.err, HasSubstr("cannot be written"));
    EXPECT_THAT(flash.out, Not(HasSubstr("summary:"))) << "no device was touched";
}

}  // namespace
}  // namespace ff::records

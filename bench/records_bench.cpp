// Records benchmark, measured in one run and reported as ratios against the targets:
//   - what keeping a record adds to a write (image digest and one stored record) next to the
//     time of a write of the built-in image into a simulated device;
//   - a station file of 1,000,000 records: load and single-record insert rates, a lookup by
//     serial number, `records list` over one day, and `records yield` (by day, image, station,
//     batch) and `records repeats` over all of it, each under 1 s (the median of three runs);
//   - SIGTERM while the records path waits for a central database that accepts connections
//     and never answers (mid-write, in `records sync`) or for a station file another program
//     holds: the program ends within 200 ms, exit 130;
//   - ten stations recording 1,000 records each at once into PostgreSQL: all arrive, once.
//
//   records_bench PATH/TO/flashfeeder-cli [postgresql://...]
// Without a URL the PostgreSQL part is left out (scripts/bench.sh starts a throwaway server).
// Loading the million takes minutes: FLASHFEEDER_BENCH_MILLION=FILE keeps the station file there
// after the run, and a later run that finds it there reuses it instead of loading (and leaves the
// load and single-insert rates out).
#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "image/builtin_image.h"
#include "image/firmware_image.h"
#include "records/attempt.h"
#include "records/recorder.h"
#include "records/sqlite_store.h"
#include "tests/records/silent_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using ff::records::WriteRecord;

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kStartMs = 1'797'206'400'000;  // 2026-12-14T00:00:00Z
constexpr int kMillion = 1'000'000;
constexpr int kDays = 100;  // the million spread evenly: 10,000 records a day
constexpr int kDevices = 200'000;  // each device written five times

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

WriteRecord Synthetic(int i, std::int64_t time_ms, const std::string& station) {
    WriteRecord r;
    r.id = ff::records::NewRecordId();
    r.time_ms = time_ms;
    r.station = station;
    r.operator_name = "operator";
    r.program_version = "0.1.0";
    r.serial = std::to_string(1'000'000 + i % kDevices);
    r.port = "1-" + std::to_string(i % 8);
    r.firmware_before = "PRMA-10.64;";
    r.image_version = "PRMA-10.65;";
    r.image_date = "12.11.2014 10:13:23";
    r.image_length = 311296;
    r.image_checksum = 10199;
    r.image_sha256 = "899a66f19dceaa5d1dda40bb1e9aaa147d54e230f7af200ab7f7cf2e5228a57f";
    // One attempt in fifty fails, in one of two stages; the rest are confirmed or, one in ten,
    // written without confirmation.
    r.stage = i % 50 == 0 ? (i % 100 == 0 ? "identify" : "write") : "confirm";
    r.result = i % 50 == 0 ? "failed" : i % 10 == 1 ? "written" : "confirmed";
    r.confirmation = r.result == "confirmed" ? "confirmed" : "not asked";
    r.firmware_after = r.result == "confirmed" ? "PRMA-10.65;" : "";
    r.batch = "WO-" + std::to_string(i / 20'000);
    r.last_status = 128;
    r.protected_sectors = {0, 1, 2, 3};
    r.duration_ms = 5400;
    r.log = {"Серийный номер " + r.serial, "(05414) Прошивка завершена."};
    return r;
}

// A record as a real write leaves it: some sixty log lines.
WriteRecord LikeAWrite(int i) {
    WriteRecord r = Synthetic(i, kStartMs, "bench");
    r.log.clear();
    for (int l = 0; l < 60; ++l) r.log.push_back("(0" + std::to_string(1000 + l) + ") Сектор " + std::to_string(l) + " записан");
    return r;
}

// In a child between fork and exec: sends `fd` to /dev/null (only calls that are safe there).
void DiscardInChild(int fd) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0) return;
    ::dup2(null, fd);
    ::close(null);
}

// Runs a command with its output thrown away; its wall time in seconds, or a negative number.
double Timed(const std::vector<std::string>& args) {
    const auto start = Clock::now();
    std::fflush(nullptr);  // a child must not write out the parent's buffered lines
    const pid_t pid = fork();
    if (pid == 0) {
        DiscardInChild(1);
        DiscardInChild(2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double s = Seconds(start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

bool Report(const char* what, double ratio, double limit) {
    std::printf("ratio %-44s %.4f (target < %.2f)%s\n", what, ratio, limit, ratio < limit ? "" : "  MISSED");
    return ratio < limit;
}

bool RecordingCost(const std::string& cli, const std::filesystem::path& dir) {
    std::printf("== keeping a record, next to a write\n");
    const double write_s = Timed({cli, "--driver=sim", "--records", "off", "flash"});
    const double write_recorded_s = Timed({cli, "--driver=sim", "--records", (dir / "cost-cli.sqlite").string(), "flash"});
    if (write_s <= 0 || write_recorded_s <= 0) {
        std::printf("the simulated write failed\n");
        return false;
    }
    const ff::ImageVerdict image = ff::ValidateImage(ff::BuiltinImage());
    ff::records::RecordsLocation location{ff::records::RecordsLocation::Kind::File, dir / "cost.sqlite", {}, {}};
    std::string error;
    auto recorder = ff::records::Recorder::Open(location, false, nullptr, error);
    if (!recorder) {
        std::printf("%s\n", error.c_str());
        return false;
    }
    constexpr int kRecords = 50;
    const auto start = Clock::now();
    for (int i = 0; i < kRecords; ++i) {
        const auto facts = ff::records::FactsOfImage(image.version, image.date, image.payload, 10199);
        WriteRecord r = LikeAWrite(i);
        r.image_sha256 = facts.sha256;
        if (!recorder->Record(r, error)) {
            std::printf("%s\n", error.c_str());
            return false;
        }
    }
    const double per_record_s = Seconds(start) / kRecords;
    std::printf("write of the built-in image (sim, records off): %.3f s; with a record: %.3f s (one run each)\n",
                write_s, write_recorded_s);
    std::printf("digest of %zu bytes + one record of 60 lines stored (synchronous): %.3f ms (mean of %d)\n",
                image.payload.size(), per_record_s * 1000, kRecords);
    return Report("record / write time", per_record_s / write_s, 0.01);
}

// The number of records in a station file; -1 when it cannot be read.
long long CountRecords(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    long long count = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM records", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            count = sqlite3_column_int64(s, 0);
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return count;
}

constexpr int kSingles = 500;

// Loads the million, then adds kSingles one transaction each, reporting both rates.
bool LoadMillion(ff::records::SqliteStore& store) {
    constexpr int kBatch = 10'000;
    const std::int64_t step_ms = kDays * kDayMs / kMillion;
    std::string error;
    auto start = Clock::now();
    std::vector<WriteRecord> batch;
    for (int i = 0; i < kMillion; i += kBatch) {
        batch.clear();
        for (int k = i; k < i + kBatch; ++k) batch.push_back(Synthetic(k, kStartMs + k * step_ms, "line-" + std::to_string(k % 10)));
        if (!store.AddMany(batch, error)) {
            std::printf("%s\n", error.c_str());
            return false;
        }
    }
    const double load_s = Seconds(start);
    std::printf("loaded in batches of %d: %.1f s, %.0f records/s\n", kBatch, load_s, kMillion / load_s);

    start = Clock::now();
    for (int i = 0; i < kSingles; ++i) {
        if (!store.Add(Synthetic(kMillion + i, kStartMs + kDays * kDayMs + i, "line-0"), error)) {
            std::printf("%s\n", error.c_str());
            return false;
        }
    }
    const double single_s = Seconds(start);
    std::printf("one record per transaction, as writes store them: %.0f records/s (%.2f ms each)\n",
                kSingles / single_s, single_s / kSingles * 1000);
    return true;
}

bool MillionRecords(const std::string& cli, const std::filesystem::path& dir) {
    std::printf("== a station file of %d records\n", kMillion);
    const char* kept = std::getenv("FLASHFEEDER_BENCH_MILLION");
    const std::filesystem::path file = kept != nullptr && *kept != '\0' ? std::filesystem::path(kept) : dir / "million.sqlite";
    const bool reuse = kept != nullptr && *kept != '\0' && std::filesystem::exists(file);
    if (reuse) {
        const long long count = CountRecords(file);
        if (count != kMillion + kSingles) {
            std::printf("%s holds %lld records, not the %d this benchmark makes: remove it to have it made again\n",
                        file.c_str(), count, kMillion + kSingles);
            return false;
        }
        std::printf("reusing %s (loading left out)\n", file.c_str());
    }
    std::string error;
    auto store = ff::records::SqliteStore::Open(file, ff::records::SqliteStore::Mode::CreateIfMissing, error);
    if (!store) {
        std::printf("%s\n", error.c_str());
        return false;
    }
    if (!reuse && !LoadMillion(*store)) return false;
    std::printf("file %.0f MB\n", std::filesystem::file_size(file) / 1e6);

    std::mt19937 random(14);
    std::vector<double> lookups;
    std::size_t found = 0;
    for (int i = 0; i < 1000; ++i) {
        ff::records::RecordFilter filter;
        filter.serial = std::to_string(1'000'000 + static_cast<int>(random() % kDevices));
        const auto t = Clock::now();
        store->List(filter, [&](const WriteRecord&) { return ++found, true; }, error);
        lookups.push_back(Seconds(t));
    }
    std::sort(lookups.begin(), lookups.end());
    std::printf("lookup by serial (1000 random devices, %zu records found): median %.3f ms, max %.3f ms\n", found,
                lookups[500] * 1000, lookups.back() * 1000);
    bool ok = Report("slowest lookup by serial / 50 ms", lookups.back() / 0.050, 1.0);
    store.reset();

    const std::int64_t day = kStartMs + 42 * kDayMs;
    std::size_t rows = 0;
    {
        auto reader = ff::records::SqliteStore::Open(file, ff::records::SqliteStore::Mode::MustExist, error);
        ff::records::RecordFilter filter;
        filter.since_ms = day;
        filter.until_ms = day + kDayMs;
        reader->List(filter, [&](const WriteRecord&) { return ++rows, true; }, error);
    }
    const std::string since = ff::records::FormatUtc(day);
    const std::string until = ff::records::FormatUtc(day + kDayMs);
    const double table_s = Timed({cli, "--records", file.string(), "records", "list", "--since", since, "--until", until});
    const double json_s =
        Timed({cli, "--records", file.string(), "records", "list", "--json", "--since", since, "--until", until});
    std::printf("records list --since %s --until %s: %zu records; table %.3f s, --json %.3f s\n", since.c_str(),
                until.c_str(), rows, table_s, json_s);
    ok = table_s > 0 && json_s > 0 && ok;

    // Questions over the whole file, from the command line as an engineer asks them.
    const std::vector<std::pair<std::string, std::vector<std::string>>> questions = {
        {"yield --by day", {"yield", "--by", "day"}},
        {"yield --by image", {"yield", "--by", "image"}},
        {"yield --by station", {"yield", "--by", "station", "--json"}},
        {"yield --by batch", {"yield", "--by", "batch", "--csv"}},
        {"repeats", {"repeats"}},
        {"repeats --json", {"repeats", "--json"}},
        {"repeats --csv", {"repeats", "--csv"}},
    };
    // Each asked three times: on a machine shared with other work one run can be unlucky, and
    // the median is what an engineer would see.
    for (const auto& [name, words] : questions) {
        std::vector<std::string> args = {cli, "--records", file.string(), "records"};
        args.insert(args.end(), words.begin(), words.end());
        std::vector<double> runs;
        for (int run = 0; run < 3; ++run) runs.push_back(Timed(args));
        std::sort(runs.begin(), runs.end());
        std::printf("records %s over %d records: median %.3f s (fastest %.3f s, slowest %.3f s)\n", name.c_str(),
                    kMillion + kSingles, runs[1], runs[0], runs[2]);
        ok = runs[0] > 0 && Report(("records " + name + " / 1 s").c_str(), runs[1] / 1.0, 1.0) && ok;
    }
    return ok;
}

// Starts `args` with standard output on a pipe; its pid, and the pipe's reading end in `out`.
pid_t Start(const std::vector<std::string>& args, int& out) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        DiscardInChild(2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(fds[1]);
    out = fds[0];
    return pid;
}

// Reads the child's output until a line holds `text`; false at its end.
bool ReadUntil(int fd, const std::string& text) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line.find(text) != std::string::npos) return true;
        line.clear();
    }
    return false;
}

// Sends SIGTERM; the time until the program has ended, and its exit code.
double Terminate(pid_t pid, int out, int& code) {
    const auto start = Clock::now();
    ::kill(pid, SIGTERM);
    int status = 0;
    // Output the program still writes must not block it.
    std::thread drain([out] {
        char buffer[4096];
        while (::read(out, buffer, sizeof buffer) > 0) {
        }
    });
    waitpid(pid, &status, 0);
    const double s = Seconds(start);
    drain.join();
    ::close(out);
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return s;
}

bool StopWhileRecordsWait(const std::string& cli, const std::filesystem::path& dir) {
    std::printf("== SIGTERM while records wait: a central database that never answers, a held station file\n");
    ff::testing_support::SilentServer server;
    if (!server.ok()) {
        std::printf("no loopback port to listen on\n");
        return false;
    }
    // The station's own file stays the default one: point the data folder at this run's folder.
    ::setenv("XDG_DATA_HOME", (dir / "stop-data").c_str(), 1);
    constexpr int kRuns = 5;
    bool ok = true;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string wait_for;  // an output line showing the program is where the case wants it
        std::function<void()> before;
        std::function<void()> after;
    };
    sqlite3* holder = nullptr;
    const auto held_file = dir / "held.sqlite";
    const std::vector<Case> cases = {
        {"mid-write, central database silent",
         {cli, "--driver=sim", "--json", "--records", server.Url(), "flash"},
         "\"event\":\"progress\"",
         {},
         {}},
        {"records sync, central database silent", {cli, "--records", server.Url(), "records", "sync"}, "", {}, {}},
        {"station file held by another program",
         {cli, "--driver=sim", "--json", "--records", held_file.string(), "flash"},
         "",
         [&] {
             std::string error;
             ff::records::SqliteStore::Open(held_file, ff::records::SqliteStore::Mode::CreateIfMissing, error);
             sqlite3_open(held_file.c_str(), &holder);
             sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
         },
         [&] {
             sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
             sqlite3_close(holder);
         }},
    };
    for (const Case& c : cases) {
        double worst = 0;
        bool all_130 = true;
        for (int run = 0; run < kRuns; ++run) {
            if (c.before) c.before();
            int out = -1;
            const pid_t pid = Start(c.args, out);
            if (!c.wait_for.empty()) {
                if (!ReadUntil(out, c.wait_for)) all_130 = false;
            } else {
                // Nothing to read: the program is waiting once it has had time to start.
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
            }
            int code = 0;
            worst = std::max(worst, Terminate(pid, out, code));
            all_130 = all_130 && code == 130;
            if (c.after) c.after();
        }
        std::printf("%s: slowest of %d ends %.3f s after SIGTERM; exit 130 every time: %s\n", c.name, kRuns, worst,
                    all_130 ? "yes" : "NO");
        ok = Report((std::string("SIGTERM to end, ") + c.name + " / 200 ms").c_str(), worst / 0.200, 1.0) &&
             all_130 && ok;
    }

    // Without a signal: the end of a write waits for one connection attempt at most.
    const double off_s = Timed({cli, "--driver=sim", "--records", "off", "flash"});
    const double silent_s = Timed({cli, "--driver=sim", "--records", server.Url(), "flash"});
    std::printf("write with records off %.2f s; with a silent central database %.2f s (one connection "
                "time-out is %d s)\n",
                off_s, silent_s, ff::records::PostgresStore::kConnectTimeoutS);
    ok = off_s > 0 && silent_s > 0 &&
         Report("(silent - off) / one connection time-out", (silent_s - off_s) / ff::records::PostgresStore::kConnectTimeoutS,
                1.05) &&
         ok;
    return ok;
}

// Ten stations, one process each, recording at once; their forwarders send to one server.
bool TenStations(const std::string& url, const std::filesystem::path& dir) {
    std::printf("== ten stations x 1,000 records into PostgreSQL\n");
    constexpr int kStations = 10;
    constexpr int kEach = 1000;
    {
        PGconn* conn = PQconnectdb(url.c_str());
        PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
        PQclear(PQexec(conn, "DROP DATABASE IF EXISTS ff_bench WITH (FORCE)"));
        PQclear(PQexec(conn, "CREATE DATABASE ff_bench"));
        PQfinish(conn);
    }
    const auto slash = url.find("@/") + 1;
    const auto query = url.find('?', slash);
    const std::string bench_url = url.substr(0, slash + 1) + "ff_bench" + (query == std::string::npos ? "" : url.substr(query));
    const auto start = Clock::now();
    std::vector<pid_t> children;
    std::fflush(nullptr);
    for (int s = 0; s < kStations; ++s) {
        const pid_t pid = fork();
        if (pid == 0) {
            ff::records::RecordsLocation location{ff::records::RecordsLocation::Kind::Central,
                                                  dir / ("station-" + std::to_string(s) + ".sqlite"), bench_url, {}};
            std::string error;
            auto recorder = ff::records::Recorder::Open(location, true, nullptr, error);
            bool ok = recorder != nullptr;
            for (int i = 0; ok && i < kEach; ++i) {
                ok = recorder->Record(Synthetic(i, kStartMs + i, "station-" + std::to_string(s)), error);
            }
            if (!ok) std::fprintf(stderr, "station %d: %s\n", s, error.c_str());
            recorder.reset();  // the last forwarding pass
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    bool ok = true;
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    const double wall_s = Seconds(start);
    PGconn* conn = PQconnectdb(bench_url.c_str());
    PGresult* r = PQexec(conn, "SELECT count(*), count(DISTINCT record_id), count(DISTINCT station) FROM records");
    const long total = PQresultStatus(r) == PGRES_TUPLES_OK ? std::stol(PQgetvalue(r, 0, 0)) : -1;
    const long distinct = PQresultStatus(r) == PGRES_TUPLES_OK ? std::stol(PQgetvalue(r, 0, 1)) : -1;
    const long stations = PQresultStatus(r) == PGRES_TUPLES_OK ? std::stol(PQgetvalue(r, 0, 2)) : -1;
    PQclear(r);
    PQfinish(conn);
    std::printf("all stations done in %.2f s (%.0f records/s stored and forwarded); central: %ld records, "
                "%ld distinct, %d stations\n",
                wall_s, kStations * kEach / wall_s, total, distinct, static_cast<int>(stations));
    const bool complete = ok && total == kStations * kEach && distinct == total && stations == kStations;
    std::printf("all present once: %s\n", complete ? "yes" : "NO");
    return complete;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: records_bench PATH/TO/flashfeeder-cli [postgresql://...]\n");
        return 2;
    }
    const std::string cli = std::filesystem::absolute(argv[1]).string();
    const auto dir = std::filesystem::temp_directory_path() / ("ff-records-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    bool ok = RecordingCost(cli, dir);
    ok = StopWhileRecordsWait(cli, dir) && ok;
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    ok = MillionRecords(cli, dir) && ok;
    if (argc > 2) {
        ok = TenStations(argv[2], dir) && ok;
    } else {
        std::printf("== ten stations: no PostgreSQL URL given, left out\n");
    }
    std::filesystem::remove_all(dir);
    std::printf("%s\n", ok ? "all targets met" : "TARGET MISSED");
    return ok ? 0 : 1;
}

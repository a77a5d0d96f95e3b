// Records benchmark, measured in one run and reported as ratios against the targets:
//   - what keeping a record adds to a write (image digest and one stored record) next to the
//     time of a write of the built-in image into a simulated device;
//   - a station file of 1,000,000 records: load and single-record insert rates, a lookup by
//     serial number, and `records list` over one day;
//   - ten stations recording 1,000 records each at once into PostgreSQL: all arrive, once.
//
//   records_bench PATH/TO/flashfeeder-cli [postgresql://...]
// Without a URL the PostgreSQL part is left out (scripts/bench.sh starts a throwaway server).
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "image/builtin_image.h"
#include "image/firmware_image.h"
#include "records/attempt.h"
#include "records/recorder.h"
#include "records/sqlite_store.h"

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
    r.stage = "write";
    r.result = i % 50 == 0 ? "failed" : "written";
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

// Runs a command with its output thrown away; its wall time in seconds, or a negative number.
double Timed(const std::vector<std::string>& args) {
    const auto start = Clock::now();
    std::fflush(nullptr);  // a child must not write out the parent's buffered lines
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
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

bool MillionRecords(const std::string& cli, const std::filesystem::path& dir) {
    std::printf("== a station file of %d records\n", kMillion);
    const auto file = dir / "million.sqlite";
    std::string error;
    auto store = ff::records::SqliteStore::Open(file, ff::records::SqliteStore::Mode::CreateIfMissing, error);
    if (!store) {
        std::printf("%s\n", error.c_str());
        return false;
    }
    constexpr int kBatch = 10'000;
    const std::int64_t step_ms = kDays * kDayMs / kMillion;
    auto start = Clock::now();
    std::vector<WriteRecord> batch;
    for (int i = 0; i < kMillion; i += kBatch) {
        batch.clear();
        for (int k = i; k < i + kBatch; ++k) batch.push_back(Synthetic(k, kStartMs + k * step_ms, "line-" + std::to_string(k % 10)));
        if (!store->AddMany(batch, error)) {
            std::printf("%s\n", error.c_str());
            return false;
        }
    }
    const double load_s = Seconds(start);
    std::printf("loaded in batches of %d: %.1f s, %.0f records/s; file %.0f MB\n", kBatch, load_s, kMillion / load_s,
                std::filesystem::file_size(file) / 1e6);

    constexpr int kSingles = 500;
    start = Clock::now();
    for (int i = 0; i < kSingles; ++i) {
        if (!store->Add(Synthetic(kMillion + i, kStartMs + kDays * kDayMs + i, "line-0"), error)) {
            std::printf("%s\n", error.c_str());
            return false;
        }
    }
    const double single_s = Seconds(start);
    std::printf("one record per transaction, as writes store them: %.0f records/s (%.2f ms each)\n",
                kSingles / single_s, single_s / kSingles * 1000);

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

// Soak: what a station that writes device after device for days keeps per session. Runs
// flashfeeder-cli `flash --wait --loop --all` on simulated devices that are plugged in again
// every second, and reads the program's memory maps, resident and virtual size and threads after
// a warm-up, every 1,000 sessions (--every N) and at the end. Prints the growth per 1,000 sessions; with
// --check, samples every round too, and fails when a session leaves more than 0.1 memory map or
// 50 KB of resident memory behind.
//
// The C library gives each new thread an arena of its own up to eight per core, and an arena
// keeps what it once held (some 1 MB each here): with a hundred sessions at once the resident
// size climbs for thousands of sessions before it levels off at that bound. --arenas N sets
// MALLOC_ARENA_MAX for the program, so that a short run measures what the sessions leave
// rather than the arenas filling.
//
//   soak_bench PATH/TO/flashfeeder-cli [--sessions N] [--devices N] [--arenas N] [--every N] [--check]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image/firmware_image.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMaxMapsPerSession = 0.1;
constexpr double kMaxRssKbPerSession = 50;
constexpr std::uint32_t kRoundMs = 1000;  // every device is plugged in again once a round
constexpr std::uint32_t kDownMs = 150;  // longer than the grace the run is given

struct Sample {
    long maps = 0;
    long rss_kb = 0;
    long size_kb = 0;
    long threads = 0;
    long sessions = 0;
};

std::optional<long> StatusField(const std::string& status, const std::string& name) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
    return std::nullopt;
}

std::optional<Sample> Read(pid_t pid, long sessions) {
    // The program joins a session's thread a moment after its result; the sample waits for it
    // (and comes well before the next round's replugs).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream maps(proc + "/maps");
    std::ifstream status_file(proc + "/status");
    if (!maps || !status_file) return std::nullopt;
    Sample s;
    s.sessions = sessions;
    for (std::string line; std::getline(maps, line);) ++s.maps;
    const std::string status((std::istreambuf_iterator<char>(status_file)), std::istreambuf_iterator<char>());
    s.rss_kb = StatusField(status, "VmRSS").value_or(0);
    s.size_kb = StatusField(status, "VmSize").value_or(0);
    s.threads = StatusField(status, "Threads").value_or(0);
    return s;
}

// Every device plugged in again at the start of each round, all within a few milliseconds, so
// that one discovery pass takes them all.
std::string Scenario(int devices, int rounds) {
    std::string json = R"({"devices": [)";
    for (int d = 0; d < devices; ++d) json += (d ? "," : "") + std::string(R"({"serial": ")") + std::to_string(d + 1) + "\"}";
    json += R"(], "plug_events": [)";
    bool first = true;
    for (int r = 1; r <= rounds; ++r) {
        for (int d = 0; d < devices; ++d) {
            json += (first ? "" : ",") + std::string(R"({"after_ms": )") + std::to_string(r * kRoundMs) +
                    R"(, "device": )" + std::to_string(d) + R"(, "action": "replug", "down_ms": )" +
                    std::to_string(kDownMs) + "}";
            first = false;
        }
    }
    return json + "]}";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: soak_bench PATH/TO/flashfeeder-cli [--sessions N] [--devices N] [--arenas N] [--every N] [--check]\n");
        return 2;
    }
    const std::string cli = argv[1];
    long sessions_wanted = 5000;
    int devices = 100;
    bool check = false;
    std::optional<std::string> arenas;
    long every = 1000;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--check") {
            check = true;
        } else if (a == "--every" && i + 1 < argc) {
            every = std::max(1L, std::strtol(argv[++i], nullptr, 10));
        } else if (a == "--arenas" && i + 1 < argc) {
            arenas = argv[++i];
        } else if (a == "--sessions" && i + 1 < argc) {
            sessions_wanted = std::strtol(argv[++i], nullptr, 10);
        } else if (a == "--devices" && i + 1 < argc) {
            devices = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
        } else {
            std::fprintf(stderr, "soak_bench: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (devices < 1 || devices > 127 || sessions_wanted < 4L * devices) {
        std::fprintf(stderr, "soak_bench: 1 to 127 devices, and at least four rounds of sessions\n");
        return 2;
    }
    // A scenario holds at most 10000 plug events.
    const int rounds = static_cast<int>(std::min<long>(10000 / devices, sessions_wanted / devices + 3));

    const auto dir = std::filesystem::temp_directory_path() / ("ff-soak-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto scenario = dir / "scenario.json";
    std::ofstream(scenario) << Scenario(devices, rounds);
    std::vector<std::uint8_t> payload(4096, 0x5A);
    const std::string version = "PRMA-10.65;";
    std::copy(version.begin(), version.end(), payload.begin());
    payload[version.size()] = 0;
    const auto image = dir / "soak.eraw";
    {
        const auto bytes = ff::BuildImage(version, std::nullopt, payload).bytes;
        std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
    }

    int out[2];
    if (pipe(out) != 0) return 1;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<std::string> args{cli,     "--driver=sim:" + scenario.string(),
                                      "--json", "--records", "off", "flash", image.string(), "--wait", "--loop",
                                      "--all", "--no-confirm", "--replug-grace", "100"};
        std::vector<char*> arg_pointers;
        for (auto& a : args) arg_pointers.push_back(a.data());
        arg_pointers.push_back(nullptr);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        if (!freopen("/dev/null", "w", stderr)) _exit(127);
        if (arenas) setenv("MALLOC_ARENA_MAX", arenas->c_str(), 1);
        execv(cli.c_str(), arg_pointers.data());
        _exit(127);
    }
    close(out[1]);
    FILE* events = fdopen(out[0], "r");
    // Samples are taken as a round's last session ends, when no session holds memory of its own;
    // the first after a third of the run, once what a process sets up at its start is done.
    sessions_wanted -= sessions_wanted % devices;
    const long warm_up = std::max(2L, sessions_wanted / devices / 3) * devices;
    long sessions = 0;
    std::optional<Sample> first;
    std::optional<Sample> last;
    std::vector<Sample> samples;  // every 1,000 sessions
    // With --check, every round's end from the warm-up on: what a session holds while it runs
    // is given back a moment later or a round later, as the C library trims its heaps, so the
    // check compares the lowest resident size of the first rounds with that of the last.
    std::vector<Sample> round_ends;
    const auto start = Clock::now();
    char line[8192];
    while (sessions < sessions_wanted && std::fgets(line, sizeof line, events) != nullptr) {
        if (std::string(line).find(R"("event":"result")") == std::string::npos) continue;
        ++sessions;
        std::optional<Sample> now;
        const bool round_end = sessions % devices == 0;
        if (sessions == warm_up || sessions == sessions_wanted ||
            sessions % std::max<long>(devices, every - every % devices) == 0 ||
            (check && round_end && sessions > warm_up)) {
            now = Read(pid, sessions);
        }
        if (!now) continue;
        if (sessions == warm_up) first = now;
        if (sessions == sessions_wanted) last = now;
        if (check && sessions >= warm_up) round_ends.push_back(*now);
        if (sessions % std::max<long>(devices, every - every % devices) == 0 && sessions != sessions_wanted &&
            sessions != warm_up) {
            samples.push_back(*now);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    kill(pid, SIGINT);
    // The rest of the output is read so that the program is never held by a full pipe.
    while (std::fgets(line, sizeof line, events) != nullptr) {
    }
    int status = 0;
    waitpid(pid, &status, 0);
    fclose(events);
    std::filesystem::remove_all(dir);
    if (!first || !last) {
        std::fprintf(stderr, "soak_bench: only %ld sessions ended (of %ld)\n", sessions, sessions_wanted);
        return 1;
    }
    const double per = 1000.0 / static_cast<double>(last->sessions - first->sessions);
    const double maps = static_cast<double>(last->maps - first->maps) * per;
    const double rss_kb = static_cast<double>(last->rss_kb - first->rss_kb) * per;
    const double size_kb = static_cast<double>(last->size_kb - first->size_kb) * per;
    const double threads = static_cast<double>(last->threads - first->threads) * per;
    std::printf("soak: %d devices, %ld sessions in %.1f s%s%s\n", devices, sessions, seconds,
                arenas ? ", MALLOC_ARENA_MAX=" : "", arenas ? arenas->c_str() : "");
    std::vector<Sample> shown{*first};
    shown.insert(shown.end(), samples.begin(), samples.end());
    shown.push_back(*last);
    std::sort(shown.begin(), shown.end(), [](const Sample& a, const Sample& b) { return a.sessions < b.sessions; });
    for (const Sample& s : shown) {
        std::printf("  after %5ld sessions: %6ld maps, RSS %7ld KB, address space %9ld KB, %ld threads\n", s.sessions,
                    s.maps, s.rss_kb, s.size_kb, s.threads);
    }
    std::printf("  per 1,000 sessions: %+.1f maps, %+.0f KB RSS, %+.0f KB address space, %+.1f threads\n", maps,
                rss_kb, size_kb, threads);
    if (!check) return 0;
    constexpr std::size_t kWindow = 3;  // rounds
    if (round_ends.size() < 2 * kWindow) {
        std::fprintf(stderr, "soak_bench: too few rounds to check (%zu)\n", round_ends.size());
        return 1;
    }
    auto lowest = [](auto from, auto to) {
        return std::min_element(from, to, [](const Sample& a, const Sample& b) { return a.rss_kb < b.rss_kb; })->rss_kb;
    };
    const long early = lowest(round_ends.begin(), round_ends.begin() + kWindow);
    const long late = lowest(round_ends.end() - kWindow, round_ends.end());
    const double floor_kb = static_cast<double>(late - early) * 1000.0 /
                            static_cast<double>(round_ends.back().sessions - round_ends.front().sessions);
    std::printf("  lowest RSS of %zu rounds: %ld KB at first, %ld KB at last: %+.0f KB per 1,000 sessions\n", kWindow,
                early, late, floor_kb);
    const bool flat = maps <= kMaxMapsPerSession * 1000 && floor_kb <= kMaxRssKbPerSession * 1000;
    std::printf("  %s (at most %.1f map and %.0f KB RSS per session)\n", flat ? "flat" : "GROWS", kMaxMapsPerSession,
                kMaxRssKbPerSession);
    return flat ? 0 : 1;
}

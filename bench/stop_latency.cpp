// Stop latency: how long flashfeeder-cli takes to end after the signal that stops a run, while
// it identifies a device that never answers and while it writes one. Target: 200 ms.
//
//   stop_latency PATH/TO/flashfeeder-cli
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kTargetMs = 200;

struct Case {
    const char* name;
    const char* scenario;
    std::vector<std::string> command;
    std::vector<std::pair<int, int>> signals;  // (ms from start, signal)
};

// Milliseconds from the last signal to the end of the program.
double Measure(const std::string& cli, const std::string& scenario, const Case& c) {
    std::fflush(stdout);  // the child must not print what this process holds unwritten
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<std::string> args{cli, "--driver=sim:" + scenario};
        args.insert(args.end(), c.command.begin(), c.command.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
        execv(cli.c_str(), argv.data());
        _exit(127);
    }
    const auto start = Clock::now();
    auto last = start;
    for (const auto& [at, signal] : c.signals) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(at));
        kill(pid, signal);
        last = Clock::now();
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return std::chrono::duration<double, std::milli>(Clock::now() - last).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: stop_latency PATH/TO/flashfeeder-cli\n");
        return 2;
    }
    const std::string cli = argv[1];
    const auto dir = std::filesystem::temp_directory_path() / ("ff-stop-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // The interrupted writes' records go to a file of the benchmark's own, not the user's.
    setenv("FLASHFEEDER_RECORDS", (dir / "records.sqlite").c_str(), 1);
    const std::vector<Case> cases = {
        {"silent device, SIGTERM", R"({"devices": [{"firmware_version": null, "loader_start_reply": null}]})",
         {"info"}, {{1500, SIGTERM}}},
        {"silent device, two Ctrl+C", R"({"devices": [{"firmware_version": null, "loader_start_reply": null}]})",
         {"info"}, {{1000, SIGINT}, {1500, SIGINT}}},
        {"write, SIGHUP", R"({"devices": [{"timing": {"write_block_ms": 2}}]})", {"flash"}, {{1500, SIGHUP}}},
        {"write waiting 1 s for a block, SIGTERM",
         R"({"devices": [{"faults": [{"command": 7, "nth": 40, "action": "no_answer"}]}]})", {"flash"},
         {{1000, SIGTERM}}},
    };
    constexpr int kRuns = 5;
    double worst_all = 0;
    for (const Case& c : cases) {
        const auto path = dir / "scenario.json";
        std::ofstream(path) << c.scenario;
        std::vector<double> ms;
        for (int i = 0; i < kRuns; ++i) ms.push_back(Measure(cli, path.string(), c));
        std::sort(ms.begin(), ms.end());
        worst_all = std::max(worst_all, ms.back());
        std::printf("%-42s median %6.1f ms, worst %6.1f ms, worst / target %.2f\n", c.name, ms[kRuns / 2],
                    ms.back(), ms.back() / kTargetMs);
    }
    std::filesystem::remove_all(dir);
    const bool ok = worst_all <= kTargetMs;
    std::printf("%s\n", ok ? "target met" : "TARGET MISSED");
    return ok ? 0 : 1;
}

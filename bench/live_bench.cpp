// Live page benchmark, measured in one run and reported as ratios against the targets: what
// serving the page to ten event-stream clients costs the program while it writes a simulated
// device, in processor time next to the write's time, and in memory; and how soon each client
// has a change.
//
//   live_bench PATH/TO/flashfeeder-cli
//
// The same write runs with and without --serve, three times each, alternating; each side keeps
// its smallest processor time and peak memory, so that a busy machine weighs on both alike.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "live/board.h"
#include "live/server.h"

namespace {

constexpr int kClients = 10;
constexpr int kRounds = 3;

// Every field keeps its default until Write fills it in, so a run that stops early comes back with
// ok false.
struct Run {
    bool ok = false;
    double cpu_s = 0;       // the program's own user + system time
    // As wait4 reports it in ru_maxrss, which Linux counts in kilobytes.
    long peak_rss_kb = 0;
    double write_s = 0;     // the device's write, as its result says
    std::vector<long> events_per_client;
};

// One event-stream client on a plain socket; counts the events it reads until the stream ends.
void Listen(int port, std::atomic<long>& events) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return;
    }
    const std::string request = "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string tail;
    char buffer[16384];
    while (true) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        tail.append(buffer, static_cast<std::size_t>(n));
        for (auto at = tail.find("data: "); at != std::string::npos; at = tail.find("data: ", at + 6)) ++events;
        tail.erase(0, tail.size() > 5 ? tail.size() - 5 : 0);
    }
    ::close(fd);
}

Run Write(const std::string& cli, const std::string& scenario, bool serve) {
    Run run;
    int out[2];
    if (::pipe(out) != 0) return run;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<std::string> args = {cli, "--json", "--driver=sim:" + scenario, "--records", "off", "flash", "--wait"};
        if (serve) args.insert(args.end(), {"--serve", "0"});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(out[1]);
    std::vector<std::thread> clients;
    std::vector<std::atomic<long>> events(kClients);
    std::string pending;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            const auto event = nlohmann::json::parse(pending.substr(0, nl), nullptr, false);
            pending.erase(0, nl + 1);
            if (!event.is_object()) continue;
            if (event.value("event", "") == "serving") {
                const std::string url = event["url"];
                const int port = std::stoi(url.substr(url.rfind(':') + 1));
                for (int c = 0; c < kClients; ++c) clients.emplace_back(Listen, port, std::ref(events[c]));
            }
            if (event.value("event", "") == "result") run.write_s = event.value("duration_s", 0.0);
        }
    }
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    for (auto& t : clients) t.join();
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && run.write_s > 0 &&
             (!serve || clients.size() == kClients);
    run.cpu_s = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    run.peak_rss_kb = usage.ru_maxrss;
    for (auto& e : events) run.events_per_client.push_back(e);
    // A page that reached no client measured nothing.
    if (serve && std::any_of(run.events_per_client.begin(), run.events_per_client.end(), [](long e) { return e == 0; })) {
        run.ok = false;
    }
    return run;
}

// Changes are stamped and received in the same process, so both ends read the same clock and their
// difference is a true delay.
std::int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Ten clients follow a board that changes every 20 ms; each change carries the time it was
// made as its serial number. The worst delay from a change to a client, in seconds.
double WorstDelay(int changes, std::size_t& delivered) {
    ff::live::Board board{ff::live::StationFacts{}};
    ff::live::Server server(board, {});
    std::string error;
    if (!server.Start(error)) {
        std::printf("%s\n", error.c_str());
        return 1e9;
    }
    std::mutex mutex;  // guards the two below
    std::int64_t worst_ns = 0;
    delivered = 0;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, port = server.port()] {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
            const std::string request = "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n";
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            std::string text;
            char buffer[16384];
            const std::string key = "\"serial\":\"";
            while (true) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                const std::int64_t now = SteadyNs();
                text.append(buffer, static_cast<std::size_t>(n));
                for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
                    const auto end = text.find('"', at + key.size());
                    if (end == std::string::npos) break;
                    const std::string sent = text.substr(at + key.size(), end - at - key.size());
                    text.erase(0, end);
                    if (sent == "end") {
                        ::close(fd);
                        return;
                    }
                    std::lock_guard lock(mutex);
                    worst_ns = std::max<std::int64_t>(worst_ns, now - std::stoll(sent));
                    ++delivered;
                }
            }
            ::close(fd);
        });
    }
    // A client the server refused would never be counted: the wait is bounded, and the clients
    // are told to end.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.EventClients() < static_cast<std::size_t>(kClients) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (server.EventClients() < static_cast<std::size_t>(kClients)) {
        std::printf("only %zu of %d event-stream clients were served\n", server.EventClients(), kClients);
        board.Identifying("1-1", "end");
        server.Stop();
        for (auto& t : clients) t.join();
        return 1e9;
    }
    for (int i = 0; i < changes; ++i) {
        board.Identifying("1-1", std::to_string(SteadyNs()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    board.Identifying("1-1", "end");
    for (auto& t : clients) t.join();
    return worst_ns / 1e9;
}

// The limit itself is a miss: a ratio of exactly 1.0 against 1.0 returns false.
bool Report(const char* what, double ratio, double limit) {
    std::printf("ratio %-44s %.4f (target < %.2f)%s\n", what, ratio, limit, ratio < limit ? "" : "  MISSED");
    return ratio < limit;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: live_bench PATH/TO/flashfeeder-cli\n");
        return 2;
    }
    const auto dir = std::filesystem::temp_directory_path() / ("live_bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string scenario = (dir / "station.json").string();
    // A device plugged in once the clients are there, written at a pace like a real one's.
    std::ofstream(scenario) << R"({"devices": [{"serial": "1000001", "plugged": false,
        "timing": {"reply_delay_ms": 1, "erase_ms": 20, "write_block_ms": 4}}],
        "plug_events": [{"after_ms": 1500, "device": 0, "action": "plug"}]})";

    std::printf("== the live page served to %d event-stream clients during a write\n", kClients);
    Run plain, served;
    plain.cpu_s = served.cpu_s = 1e9;
    plain.peak_rss_kb = served.peak_rss_kb = 1L << 40;
    for (int round = 0; round < kRounds; ++round) {
        for (bool serve : {false, true}) {
            const Run r = Write(argv[1], scenario, serve);
            if (!r.ok) {
                std::printf("the simulated write%s failed%s\n", serve ? " with --serve" : "",
                            serve ? ", or a client of its page got no event" : "");
                std::filesystem::remove_all(dir);
                return 1;
            }
            Run& best = serve ? served : plain;
            std::printf("%-12s write %.2f s, processor %.3f s, peak memory %.1f MB", serve ? "--serve:" : "no page:",
                        r.write_s, r.cpu_s, r.peak_rss_kb / 1024.0);
            if (serve) {
                std::printf(", events per client %ld..%ld",
                            *std::min_element(r.events_per_client.begin(), r.events_per_client.end()),
                            *std::max_element(r.events_per_client.begin(), r.events_per_client.end()));
            }
            std::printf("\n");
            best.cpu_s = std::min(best.cpu_s, r.cpu_s);
            best.peak_rss_kb = std::min(best.peak_rss_kb, r.peak_rss_kb);
            best.write_s = best.write_s > 0 ? std::min(best.write_s, r.write_s) : r.write_s;
        }
    }
    std::filesystem::remove_all(dir);
    // The shortest write seen: the cost is weighed against the least time it could hide in.
    const double write_s = std::min(plain.write_s, served.write_s);
    const double cpu_cost_s = std::max(0.0, served.cpu_s - plain.cpu_s);
    const double memory_cost_mb = std::max(0L, served.peak_rss_kb - plain.peak_rss_kb) / 1024.0;
    std::printf("serving costs %.3f s of processor time over a %.2f s write and %.2f MB of memory\n", cpu_cost_s,
                write_s, memory_cost_mb);
    bool ok = Report("serving processor time / write time", cpu_cost_s / write_s, 0.01);
    ok = Report("serving memory / 5 MB", memory_cost_mb / 5.0, 1.0) && ok;

    std::printf("== from a change to each of %d event-stream clients\n", kClients);
    constexpr int kChanges = 200;
    std::size_t delivered = 0;
    const double worst_s = WorstDelay(kChanges, delivered);
    std::printf("%zu of %d changes x %d clients delivered (a slow client may skip one); worst delay %.1f ms\n",
                delivered, kChanges, kClients, worst_s * 1000);
    ok = Report("worst delay / 200 ms", worst_s / 0.2, 1.0) && ok;
    return ok ? 0 : 1;
}

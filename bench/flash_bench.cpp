// Flash benchmark: writes the built-in image into simulated devices with flashfeeder-cli under a
// fixed timing model and reports wall time, CPU time, peak memory and ratios, measured in one run:
// through the simulated driver (one, four and 127 devices), and through the real ftdi backend and
// libftdi1 into FT232R and FT232H bridges emulated at the libusb boundary (docs/hardware.md) over
// a 3 Mbaud serial line, with the host controller's "xhci" and "frame" timing and the latency
// timer at 1 ms and at the chip's default 16 ms, and into 32 emulated FT232R at once; processor time through the emulation is
// split into the emulated hardware's (its chips and host controller) and the program's own. Each
// bridge's figure is printed beside its floor, what the chips allow at best. It checks that a
// small image written at 9600 baud takes at least its time on the wire, and measures how far a
// 1 ms sleep overshoots, with the kernel's default timer slack and with the 1 µs slack the
// program's clock asks for.
//
//   flash_bench PATH/TO/flashfeeder-cli
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// The timing model of the simulated device (milliseconds).
constexpr int kReplyDelayMs = 1;
constexpr int kEraseMs = 20;
constexpr int kWriteBlockMs = 2;
// What the built-in image costs on the 28-sector map.
constexpr int kErases = 13;
constexpr int kBlocks = 608;
constexpr int kIdentifyExchanges = 3;
// The link pauses 1 ms between the nine pieces of a 526-byte block frame.
constexpr int kLinkPausesPerBlockMs = 8;
// The serial line behind each emulated bridge, and the speed the program sets it to. The bound
// leaves out its time on the wire: 0.05 ms for the last piece of a block and as much for the
// answer.
constexpr int kLineBaud = 3'000'000;
constexpr int kExchanges = kBlocks + kErases + kIdentifyExchanges;

// What the emulated chips allow at best, as a ratio to the bound. With the latency timer at 1 ms
// and the answer read when it is due, an exchange costs its last piece's and its answer's time on
// the line (14 bytes each way), the bus slot of one packet and the controller's report of the
// answer; with `frame` timing the report waits for the end of the 1 ms frame. At 16 ms the chip
// hands each answer over at a tick of its timer, so an exchange takes the next multiple of 16 ms.
struct ChipTimes {
    double packet_slot_us;  // a (micro)frame over the bulk packets it carries
    double in_report_us;    // a bulk IN completion's report after its last packet (xhci)
};
constexpr ChipTimes kFt232rTimes = {1000.0 / 19, 60};
constexpr ChipTimes kFt232hTimes = {125.0 / 13, 20};

double Floor(const ChipTimes& chip, bool frame_timing, int latency_ms, double bound_s) {
    const double line_us = 2 * 14 * 10 * 1e6 / kLineBaud;
    if (latency_ms >= 16) {
        const auto ticks = [latency_ms](int ms) { return (ms + latency_ms - 1) / latency_ms * latency_ms; };
        const int ms = kBlocks * ticks(kReplyDelayMs + kWriteBlockMs + kLinkPausesPerBlockMs) +
                       kErases * ticks(kReplyDelayMs + kEraseMs) + kIdentifyExchanges * ticks(kReplyDelayMs);
        return ms / 1000.0 / bound_s;
    }
    const double per_exchange_us = frame_timing ? 1000 : line_us + chip.packet_slot_us + chip.in_report_us;
    return (bound_s + kExchanges * per_exchange_us / 1e6) / bound_s;
}

struct Run {
    double wall_s = 0;
    double cpu_s = 0;
    // Of cpu_s, what the emulated chips and host controller took (work a real station's hardware
    // does) and the emulation's report; the program's own share is the rest, its submissions of
    // transfers to the emulated controller included.
    double emulation_cpu_s = 0;
    long peak_kb = 0;
    int exit_code = -1;
};

std::string Scenario(const std::filesystem::path& dir, int devices) {
    const auto path = dir / ("bench-" + std::to_string(devices) + ".json");
    std::ofstream out(path);
    out << "{\"devices\": [";
    for (int i = 0; i < devices; ++i) {
        out << (i ? "," : "") << "{\"serial\": \"" << 2000001 + i << "\", \"timing\": {\"reply_delay_ms\": "
            << kReplyDelayMs << ", \"erase_ms\": " << kEraseMs << ", \"write_block_ms\": " << kWriteBlockMs
            << "}}";
    }
    out << "]}\n";
    return path.string();
}

Run RunCli(const std::string& cli, const std::vector<std::string>& args, int interrupt_after_ms = 0,
           const std::vector<std::string>& env = {}, bool quiet = false) {
    Run run;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv{const_cast<char*>(cli.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
        if (quiet && std::freopen("/dev/null", "w", stderr) == nullptr) _exit(127);
        for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
        execv(cli.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (interrupt_after_ms > 0) {
        usleep(static_cast<useconds_t>(interrupt_after_ms) * 1000);
        kill(pid, SIGINT);
    }
    wait4(pid, &status, 0, &usage);
    run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpu_s = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                usage.ru_stime.tv_usec / 1e6;
    run.peak_kb = usage.ru_maxrss;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The emulation's set-up: `devices` bridges of one chip, each with a device of the timing model,
// reported by the host controller as `timing` says; `line_baud` 0: the line runs at the speed the
// program sets.
std::string EmulationSetup(const std::filesystem::path& dir, int devices, const char* chip, const char* timing,
                           const std::filesystem::path& report, int line_baud = kLineBaud) {
    const auto path = dir / ("usb-" + std::to_string(devices) + "-" + chip + "-" + timing + ".json");
    std::ofstream out(path);
    out << "{\"report\": \"" << report.string() << "\", \"timing\": \"" << timing
        << "\", \"scenario\": {\"devices\": [";
    for (int i = 0; i < devices; ++i) {
        out << (i ? "," : "") << "{\"serial\": \"" << 3000001 + i << "\", \"timing\": {\"reply_delay_ms\": "
            << kReplyDelayMs << ", \"erase_ms\": " << kEraseMs << ", \"write_block_ms\": " << kWriteBlockMs
            << "}}";
    }
    out << "]}, \"bridges\": [";
    for (int i = 0; i < devices; ++i) {
        out << (i ? "," : "") << "{\"chip\": \"" << chip << "\"";
        if (line_baud > 0) out << ", \"line_baud\": " << line_baud;
        out << "}";
    }
    out << "]}\n";
    return path.string();
}

// The real backend and libftdi1 over emulated bridges.
Run RunFtdi(const std::string& cli, const std::filesystem::path& dir, int latency_ms, const char* chip = "FT232R",
            const char* timing = "xhci", int devices = 1) {
    const auto report = dir / "report.json";
    const std::string setup = EmulationSetup(dir, devices, chip, timing, report);
    std::vector<std::string> args = {"--driver=ftdi", "flash"};
    if (devices > 1) args.push_back("--all");
    Run run = RunCli(cli, args, 0,
                     {"LD_LIBRARY_PATH=" USB_EMULATION_DIR, "FLASHFEEDER_USB_EMULATION=" + setup,
                      "FLASHFEEDER_FTDI_LATENCY_MS=" + std::to_string(latency_ms),
                      "FLASHFEEDER_FTDI_BAUD=" + std::to_string(kLineBaud)});
    std::ifstream in(report);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = text.find("\"emulation_cpu_s\":");
    if (at != std::string::npos) run.emulation_cpu_s = std::strtod(text.c_str() + at + 18, nullptr);
    return run;
}

// A 4 KB image (one erase and eight blocks) written over an emulated FT232R whose line runs at the
// 9600 baud the program sets, with no speed of the set-up's own: its bytes take their time on the
// wire. Answers the run, or one with exit code -1 when the image could not be made.
constexpr int kSlowBaud = 9600;
constexpr int kSlowBlocks = 8;

Run RunSlowLine(const std::string& cli, const std::filesystem::path& dir) {
    const auto tool = std::filesystem::path(cli).parent_path() / "flashfeeder-image";
    const auto payload = dir / "payload-4k.bin";
    const auto image = dir / "image-4k.eraw";
    std::ofstream(payload, std::ios::binary) << std::string(4096, '\x5A');
    if (RunCli(tool.string(), {"pack", "--firmware-version", "PRMA-10.65;", payload.string(), "-o", image.string(),
                               "--force"}, 0, {}, true).exit_code != 0) {
        return Run{};
    }
    const auto report = dir / "report-slow.json";
    const std::string setup = EmulationSetup(dir, 1, "FT232R", "xhci", report, 0);
    return RunCli(cli, {"--driver=ftdi", "flash", image.string()}, 0,
                  {"LD_LIBRARY_PATH=" USB_EMULATION_DIR, "FLASHFEEDER_USB_EMULATION=" + setup,
                   "FLASHFEEDER_FTDI_BAUD=" + std::to_string(kSlowBaud)});
}

// Mean overshoot of a 1 ms sleep, in microseconds, with the given timer slack (0: as it is);
// `early`: as the program's steady clock sleeps, to 80 us before the deadline, then yielding.
double SleepOvershootUs(unsigned long slack_ns, bool early = false) {
    const unsigned long before = static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
    if (slack_ns != 0) prctl(PR_SET_TIMERSLACK, slack_ns, 0, 0, 0);
    constexpr int kSleeps = 500;
    double total = 0;
    for (int i = 0; i < kSleeps; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (early) {
            const auto deadline = start + std::chrono::milliseconds(1);
            std::this_thread::sleep_until(deadline - std::chrono::microseconds(80));
            while (std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() - 1000;
    }
    prctl(PR_SET_TIMERSLACK, before, 0, 0, 0);
    return total / kSleeps;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: flash_bench PATH/TO/flashfeeder-cli\n");
        return 2;
    }
    const std::string cli = argv[1];
    const auto dir = std::filesystem::temp_directory_path() / ("ff-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // Records go to a file of the benchmark's own, made afresh: the user's records are not
    // touched, and one run's figures do not depend on how many records earlier runs left.
    setenv("FLASHFEEDER_RECORDS", (dir / "records.sqlite").c_str(), 1);
    // The file is made before the timed runs, which find it there as a station does on every run
    // but its first (making it takes some syncs of the disk: 50 to 80 ms on the development
    // machine, which would otherwise be charged to whichever run came first).
    RunCli(cli, {"--driver=sim:" + Scenario(dir, 0), "flash"}, 0, {}, true);  // no device: nothing written
    if (!std::filesystem::exists(dir / "records.sqlite")) {
        std::fprintf(stderr, "flash_bench: the records file was not made\n");
        return 1;
    }

    const double bound_s = (kErases * (kReplyDelayMs + kEraseMs) +
                            kBlocks * (kReplyDelayMs + kWriteBlockMs + kLinkPausesPerBlockMs) +
                            kIdentifyExchanges * kReplyDelayMs) /
                           1000.0;
    const Run one = RunCli(cli, {"--driver=sim:" + Scenario(dir, 1), "flash"});
    const Run four = RunCli(cli, {"--driver=sim:" + Scenario(dir, 4), "flash", "--all"});
    // Waiting for devices that never come: the process should sleep, not spin.
    const Run idle = RunCli(cli, {"--driver=sim:" + Scenario(dir, 0), "flash", "--wait", "--loop"}, 5000);
    const Run many = RunCli(cli, {"--driver=sim:" + Scenario(dir, 127), "flash", "--all"});
    const Run ftdi_1 = RunFtdi(cli, dir, 1);
    const Run ftdi_16 = RunFtdi(cli, dir, 16);
    const Run ftdi_h_1 = RunFtdi(cli, dir, 1, "FT232H");
    const Run ftdi_h_16 = RunFtdi(cli, dir, 16, "FT232H");
    const Run ftdi_frame_1 = RunFtdi(cli, dir, 1, "FT232R", "frame");
    const Run ftdi_frame_16 = RunFtdi(cli, dir, 16, "FT232R", "frame");
    const Run ftdi_32 = RunFtdi(cli, dir, 1, "FT232R", "xhci", 32);
    const Run slow_line = RunSlowLine(cli, dir);
    const double default_overshoot_us = SleepOvershootUs(0);
    const double tight_overshoot_us = SleepOvershootUs(1000);
    const double clock_overshoot_us = SleepOvershootUs(1000, true);
    std::filesystem::remove_all(dir);

    std::printf("timing model: reply %d ms, erase %d ms/sector, write %d ms/block; %d erases, %d blocks\n",
                kReplyDelayMs, kEraseMs, kWriteBlockMs, kErases, kBlocks);
    std::printf("one device:   wall %.3f s, cpu %.3f s (%.1f%% of wall), peak RSS %.1f MB, exit %d\n",
                one.wall_s, one.cpu_s, 100 * one.cpu_s / one.wall_s, one.peak_kb / 1024.0, one.exit_code);
    std::printf("lower bound:  %.3f s (device times + link pauses)\n", bound_s);
    std::printf("ratio wall / lower bound: %.3f (target <= 1.03)\n", one.wall_s / bound_s);
    std::printf("1 ms sleep overshoot: %.0f us with the default timer slack (%d ns), %.0f us with 1 us slack, "
                "%.0f us waking 80 us early and yielding (no longer done: it spins)\n",
                default_overshoot_us, static_cast<int>(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)), tight_overshoot_us,
                clock_overshoot_us);
    auto line = [&](const char* what, const Run& r, double floor, double target) {
        std::printf("  %-30s wall %.3f s, cpu %.3f s (emulation %.3f s), exit %d, ratio to the bound %.3f (floor %.3f",
                    what, r.wall_s, r.cpu_s, r.emulation_cpu_s, r.exit_code, r.wall_s / bound_s, floor);
        if (target > 0) std::printf(", target <= %.2f", target);
        std::printf(")\n");
    };
    std::printf("ftdi backend over emulated bridges, same timing model, serial line at %d baud:\n", kLineBaud);
    line("FT232R, xhci, latency 1 ms:", ftdi_1, Floor(kFt232rTimes, false, 1, bound_s), 1.04);
    line("FT232R, xhci, latency 16 ms:", ftdi_16, Floor(kFt232rTimes, false, 16, bound_s), 0);
    line("FT232H, xhci, latency 1 ms:", ftdi_h_1, Floor(kFt232hTimes, false, 1, bound_s), 1.04);
    line("FT232H, xhci, latency 16 ms:", ftdi_h_16, Floor(kFt232hTimes, false, 16, bound_s), 0);
    line("FT232R, frame, latency 1 ms:", ftdi_frame_1, Floor(kFt232rTimes, true, 1, bound_s), 1.12);
    line("FT232R, frame, latency 16 ms:", ftdi_frame_16, Floor(kFt232rTimes, true, 16, bound_s), 0);
    // Each block and its answer, 540 bytes at 10 bits a byte.
    const double wire_s = kSlowBlocks * (526 + 14) * 10.0 / kSlowBaud;
    std::printf("  4 KB image, FT232R at %d baud set by the program: wall %.3f s, exit %d (its bytes need %.2f s "
                "on the wire: target >= that)\n",
                kSlowBaud, slow_line.wall_s, slow_line.exit_code, wire_s);
    const double program_cpu_32 = ftdi_32.cpu_s - ftdi_32.emulation_cpu_s;
    std::printf("  32 FT232R with --all: wall %.3f s, cpu %.3f s of which the emulated hardware %.3f s; the "
                "program's %.3f s a device (target <= 0.15), peak RSS %.1f MB, exit %d, ratio to one %.3f "
                "(target <= 1.10)\n",
                ftdi_32.wall_s, ftdi_32.cpu_s, ftdi_32.emulation_cpu_s, program_cpu_32 / 32, ftdi_32.peak_kb / 1024.0,
                ftdi_32.exit_code, ftdi_32.wall_s / ftdi_1.wall_s);
    std::printf("127 simulated devices with --all: wall %.3f s, cpu %.3f s (target <= 6), peak RSS %.1f MB, exit %d, "
                "ratio to one %.3f (target <= 1.10)\n",
                many.wall_s, many.cpu_s, many.peak_kb / 1024.0, many.exit_code, many.wall_s / one.wall_s);
    std::printf("four devices: wall %.3f s, cpu %.3f s, peak RSS %.1f MB, exit %d\n", four.wall_s,
                four.cpu_s, four.peak_kb / 1024.0, four.exit_code);
    std::printf("ratio four / one: %.3f (target <= 1.25)\n", four.wall_s / one.wall_s);
    std::printf("idle wait:    wall %.3f s, cpu %.3f s (%.2f%% of wall), exit %d\n", idle.wall_s,
                idle.cpu_s, 100 * idle.cpu_s / idle.wall_s, idle.exit_code);
    const bool ok = one.exit_code == 0 && four.exit_code == 0 && many.exit_code == 0 && one.wall_s / bound_s <= 1.03 &&
                    ftdi_1.exit_code == 0 && ftdi_16.exit_code == 0 && ftdi_1.wall_s / bound_s <= 1.04 &&
                    ftdi_h_1.exit_code == 0 && ftdi_h_1.wall_s / bound_s <= 1.04 && ftdi_frame_1.exit_code == 0 &&
                    ftdi_frame_1.wall_s / bound_s <= 1.12 && ftdi_32.exit_code == 0 &&
                    slow_line.exit_code == 0 && slow_line.wall_s >= wire_s &&
                    ftdi_32.wall_s / ftdi_1.wall_s <= 1.10 && program_cpu_32 / 32 <= 0.15 &&
                    many.wall_s / one.wall_s <= 1.10 && many.cpu_s <= 6 &&
                    one.cpu_s <= 0.10 * one.wall_s && one.peak_kb < 20 * 1024 &&
                    four.wall_s / one.wall_s <= 1.25 && idle.cpu_s <= 0.01 * idle.wall_s;
    std::printf("%s\n", ok ? "all targets met" : "TARGET MISSED");
    return ok ? 0 : 1;
}

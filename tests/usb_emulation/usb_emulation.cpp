// An FTDI USB-to-serial bridge emulated at the libusb-1.0 API boundary, for tests.
//
// Built as a shared library whose file name and soname are those of the system's libusb
// (libusb-1.0.so.0), it takes libusb's place for libftdi1 and the ftdi backend: a test program
// linked with it finds it first through its run path, and any other program picks it up with
// LD_LIBRARY_PATH pointing at its folder. Behind each bridge sits a simulated device (sim/).
// Only the functions libftdi1 1.5 and the backend call are provided; the rest of libusb is not.
// What it models is described in docs/hardware.md.
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim/scenario.h"
#include "sim/sim_device.h"
#include "tests/usb_emulation/usb_emulation.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

// --- The chips.
struct Chip {
    const char* name;
    std::uint16_t product;
    std::uint16_t bcd_device;
    int speed;                  // libusb_speed
    int max_packet;             // bulk endpoints
    int frame_us;               // (micro)frame length
    int packets_per_frame;      // bulk packets the bus carries per (micro)frame
    int tx_buffer;              // bytes the chip holds on their way to the serial line
    int rx_buffer;              // bytes from the serial line it holds for the host
    int control_us;             // a control transfer as a modern (xHCI) controller reports it
    int bulk_in_us;             // a bulk IN completion after its last packet, likewise
};
constexpr Chip kFt232r = {"FT232R", 0x6001, 0x0600, LIBUSB_SPEED_FULL, 64, 1000, 19, 128, 256, 200, 60};
constexpr Chip kFt232h = {"FT232H", 0x6014, 0x0900, LIBUSB_SPEED_HIGH, 512, 125, 13, 1024, 1024, 100, 20};

// How the host controller reports completions.
enum class Timing {
    Frame,  // at the end of the (micro)frame in which the transfer ended
    Xhci,   // as soon as the transfer has ended, plus the controller's own short delay
};

// The line speed of a chip that has just been powered up.
constexpr int kPowerUpBaud = 9600;

// The two status bytes at the start of every packet: the modem status an idle FT232 sends, and
// the line status, whose bits tell that the chip's transmit buffer holds nothing (holding register
// empty), that the last byte has left the line (transmitter empty), and that bytes from the line
// were lost since the last packet because the receive buffer was full (overrun).
constexpr std::uint8_t kModemStatus = 0x01;
constexpr std::uint8_t kHoldingRegisterEmpty = 0x20;
constexpr std::uint8_t kTransmitterEmpty = 0x40;
constexpr std::uint8_t kOverrun = 0x02;

// Counts of the requests a device received, for the report.
struct RequestCounts {
    int requests = 0;
    int loader_start_texts = 0;
    int repeated = 0;  // frames identical to the request before them: sent again
    std::size_t entries_seen = 0;              // of the device's transcript, counted
    std::optional<std::size_t> last_request;  // the transcript entry of the latest request
};

struct Bridge {
    Chip chip = kFt232r;
    std::unique_ptr<ff::sim::Device> device;
    std::uint8_t bus = 1;
    std::vector<std::uint8_t> ports;
    std::uint8_t address = 0;
    int generation = 0;  // a new libusb_device on every plug
    bool plugged = true;
    bool kernel_bound = true;  // ftdi_sio on interface 0
    void* claimed_by = nullptr;
    int latency_ms = 16;
    int baud_rate_set = 0;  // what the host last set, for the report (0 before any)
    int line_rate = kPowerUpBaud;  // the rate the chip's divisor gives the serial line now
    Clock::time_point last_in_packet{};
    Timing timing = Timing::Frame;
    // A set-up's own speed for the serial line, in place of the one the host sets; 0: none.
    long line_baud = 0;
    // Device to host: the bytes on the wire (the first of them lands in the chip at
    // wire_in_start + one byte time), and those in the chip waiting for the host.
    std::vector<std::uint8_t> wire_in;
    Clock::time_point wire_in_start{};
    Clock::time_point wire_in_free{};
    std::deque<std::uint8_t> chip_rx;
    bool overrun = false;  // bytes from the line were dropped since the last packet
    // Host to device: every byte accepted by the chip has left on the line by then.
    Clock::time_point wire_out_free{};
    // A purge of the transmit buffer on its way over the bus reaches the chip then: what the chip
    // takes before it and has not put on the line by then is discarded.
    std::optional<Clock::time_point> tx_purge_at;
    // An unplug first fails transfers with this error for unplug_error_ms, then NO_DEVICE; a
    // set-up that names none gets a share of its unplugs failing first with IO or PIPE.
    std::optional<int> unplug_error;
    int dying_error = 0;  // the error of the unplug under way
    int unplugs = 0;
    int unplug_error_ms = 50;
    std::optional<Clock::time_point> dying_until;
    // The next so many chip resets fail (an open that fails after it claimed the interface).
    int reset_failures = 0;
    // Another program holds the bridge's tty open; unbinding the kernel driver takes it away.
    bool tty_held = false;
    bool tty_taken = false;
    // Faults.
    bool access_denied = false;
    bool claimed_elsewhere = false;
    bool io_on_open = false;
    bool stall = false;
    int open_delay_ms = 0;
    // Plugged in at this time, for a program that waits for it (bridges[].plug_after_ms).
    std::optional<Clock::time_point> plug_at;
    // Counters.
    int claims = 0;
    int opens = 0;
    int opens_under_way = 0;    // libusb_open calls begun and not yet returned
    int control_transfers = 0;  // synchronous or submitted
    int sync_bulk_in = 0;       // libusb_bulk_transfer calls on the IN endpoint
    int in_transfers = 0;       // bulk IN transfers the chip ended with a packet
    RequestCounts request_counts;
};

struct State {
    std::mutex mutex;
    std::vector<Bridge> bridges;
    bool loaded = false;
    std::string last_error;
    std::filesystem::path report;
    std::filesystem::path flash_dir;
    Clock::time_point t0 = Clock::now();
    int live_contexts = 0;  // made by libusb_init and not yet ended by libusb_exit
};

// Where the bus puts a control transfer among the bulk transfers: a sequence that every set-up
// starts afresh, so a test sees the same order every run. Under S().mutex.
std::minstd_rand g_bus_order;

// Processor time of the threads that stand for the host controller and the chips, which a real
// station spends in hardware: a benchmark tells it from the program's own.
std::atomic<long long> g_emulation_cpu_ns{0};

long long ThreadCpuNs() {
    timespec cpu{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) != 0) return 0;
    return static_cast<long long>(cpu.tv_sec) * 1'000'000'000LL + cpu.tv_nsec;
}

// Set on the emulation's own thread, which counts its time itself.
thread_local bool t_emulation_thread = false;

// Emulation work done on one of the program's threads that a real station does not do: writing
// the emulation's report. Counted with the emulated hardware's time, so that a benchmark's figure
// for the program is the program's. (Handing a submitted transfer to the emulated controller is
// not: it costs about what the system call of a real station does.)
class ChargedToEmulation {
public:
    ChargedToEmulation() : start_(t_emulation_thread ? 0 : ThreadCpuNs()) {}
    ~ChargedToEmulation() {
        if (!t_emulation_thread) g_emulation_cpu_ns += ThreadCpuNs() - start_;
    }
    ChargedToEmulation(const ChargedToEmulation&) = delete;
    ChargedToEmulation& operator=(const ChargedToEmulation&) = delete;

private:
    long long start_;
};

State& S() {
    static State* state = new State;  // never destroyed: detached threads may still call in
    return *state;
}

// The simulated devices' time: microseconds since the emulation started.
std::uint64_t DeviceTime(Clock::time_point t) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<Micros>(t - S().t0).count());
}

Clock::time_point NextBoundary(Clock::time_point t, int frame_us) {
    const auto since = std::chrono::duration_cast<Micros>(t - S().t0).count();
    const auto frames = since / frame_us + 1;
    return S().t0 + Micros(frames * frame_us);
}

// How far a bulk transfer has got between the steps the emulation takes on it.
struct BulkProgress {
    int done = 0;                             // bytes moved (IN: of the buffer, status bytes included)
    Clock::time_point bus{};                  // OUT: the bus has carried the packets so far by then
    std::optional<Clock::time_point> accept;  // OUT: the chip takes the next packet then
};

// One step of a transfer: it has ended with `result` (reported at `at`), or it has nothing to
// do before `at`.
struct Step {
    bool ended = false;
    int result = 0;
    Clock::time_point at{};
};

// One endpoint of an open handle: its submitted transfers, worked through in order by the
// emulated host controller (see RunController), as a controller works through an endpoint's
// ring. Guarded by A().mutex.
struct EndpointQueue {
    libusb_device_handle* handle = nullptr;
    struct Submitted {
        libusb_transfer* transfer;
        Clock::time_point at;
    };
    std::deque<Submitted> waiting;
    libusb_transfer* current = nullptr;  // begun, not yet ended
    Clock::time_point current_start{};   // when it was submitted: it counts from then
    BulkProgress progress;               // the current transfer's; touched only by the controller
    bool cancelled = false;              // the current transfer is to end at its next step
    bool poked = false;                  // bulk IN: the device took up an answer that fills a packet
    // A bulk IN endpoint whose chip does nothing before then (its next latency tick, or a full
    // packet): the next transfer is first looked at then, counting from its own submission.
    std::optional<Clock::time_point> quiet_until;
    // Its place in the controller's schedule, if it has one.
    std::optional<std::multimap<Clock::time_point, EndpointQueue*>::iterator> scheduled;
};

}  // namespace

// --- libusb's opaque types.
struct libusb_context {
    int unused = 0;
};

struct libusb_device {
    std::atomic<int> refs{1};
    int bridge = 0;
    int generation = 0;
};

struct libusb_device_handle {
    libusb_device* device = nullptr;
    bool claimed = false;
    bool auto_detach = false;
    // The asynchronous API's queues by endpoint (0: control), under A().mutex.
    std::map<int, std::unique_ptr<EndpointQueue>> endpoints;
};

namespace {

libusb_context g_default_context;

void EndQueues(libusb_device_handle* h);

// The bridge behind a device while it is still the same plug; else null. Under the lock.
Bridge* Live(const libusb_device* d) {
    auto& b = S().bridges;
    if (d == nullptr || d->bridge < 0 || d->bridge >= static_cast<int>(b.size())) return nullptr;
    Bridge& bridge = b[static_cast<std::size_t>(d->bridge)];
    if (!bridge.plugged || bridge.generation != d->generation) return nullptr;
    return &bridge;
}

Bridge* Known(const libusb_device* d) {
    auto& b = S().bridges;
    if (d == nullptr || d->bridge < 0 || d->bridge >= static_cast<int>(b.size())) return nullptr;
    return &b[static_cast<std::size_t>(d->bridge)];
}

std::uint8_t g_next_address = 2;
int g_next_generation = 1;  // unique over set-ups, so a handle from an earlier one is stale

void PlugLocked(Bridge& b) {
    b.plugged = true;
    b.generation = g_next_generation++;
    b.address = g_next_address;
    g_next_address = g_next_address >= 127 ? 2 : static_cast<std::uint8_t>(g_next_address + 1);
    b.kernel_bound = true;  // the kernel binds ftdi_sio to a new device
    b.claimed_by = nullptr;
    b.latency_ms = 16;
    b.dying_until.reset();
    b.tty_taken = false;
    b.wire_in.clear();
    b.chip_rx.clear();
    b.line_rate = kPowerUpBaud;
    b.device->OnPlugged(DeviceTime(Clock::now()));
}

// The serial line between chip and device runs at the rate the host set (a set-up's line_baud
// overrides it), 10 bits a byte.
std::chrono::nanoseconds ByteTime(const Bridge& b) {
    const long baud = b.line_baud > 0 ? b.line_baud : b.line_rate;
    return std::chrono::nanoseconds(10'000'000'000LL / std::max(baud, 1L));
}

// The device is pulled out: transfers fail with the bridge's unplug error for a while (as the
// host controller sees the port die before the hub reports the disconnect), then NO_DEVICE.
void UnplugLocked(Bridge& b) {
    b.plugged = false;
    b.claimed_by = nullptr;
    // As on a real bus, the port often dies before the hub reports the disconnect. Of the unplugs
    // a set-up leaves to the emulation, one in three fails first with IO and one with PIPE, in
    // turn from a start that the serial number picks: the same test sees the same error every
    // run, and tests with different devices see different ones.
    static constexpr int kShare[3] = {0, LIBUSB_ERROR_IO, LIBUSB_ERROR_PIPE};
    int turn = b.unplugs++;
    for (const char c : b.device->config().serial) turn += static_cast<unsigned char>(c);
    b.dying_error = b.unplug_error.value_or(kShare[turn % 3]);
    if (b.dying_error != 0) b.dying_until = Clock::now() + std::chrono::milliseconds(b.unplug_error_ms);
}

// Unbinding the kernel's serial driver closes the tty under the program that had it open.
void UnbindKernelDriverLocked(Bridge& b) {
    b.kernel_bound = false;
    if (b.tty_held) b.tty_taken = true;
}

// Brings the counts of the requests the device received up to date, for the report. Only the
// transcript's new entries are looked at: a report is written on every change, and a write's
// transcript holds some 600 requests of 526 bytes a device.
void CountNewRequestsLocked(Bridge& b) {
    static const std::string_view kLoaderStart = "RJXWO_PSIO_GJHEAB";
    const auto& transcript = b.device->transcript();
    RequestCounts& counts = b.request_counts;
    if (transcript.size() < counts.entries_seen) counts = {};
    for (; counts.entries_seen < transcript.size(); ++counts.entries_seen) {
        const ff::sim::TranscriptEntry& entry = transcript[counts.entries_seen];
        if (entry.direction != '>') continue;
        ++counts.requests;
        if (std::string_view(reinterpret_cast<const char*>(entry.bytes.data()), entry.bytes.size()) == kLoaderStart) {
            ++counts.loader_start_texts;
        } else if (counts.last_request && transcript[*counts.last_request].bytes == entry.bytes) {
            ++counts.repeated;
        }
        counts.last_request = counts.entries_seen;
    }
}

void WriteReportLocked() {
    const ChargedToEmulation charged;
    State& s = S();
    if (!s.report.empty()) {
        json bridges = json::array();
        for (Bridge& b : s.bridges) {
            CountNewRequestsLocked(b);
            const RequestCounts& counts = b.request_counts;
            bridges.push_back({{"serial", b.device->config().serial},
                               {"requests", counts.requests},
                               {"loader_start_texts", counts.loader_start_texts},
                               {"repeated_frames", counts.repeated},
                               {"tty_taken", b.tty_taken},
                               {"baud_rate", b.baud_rate_set},
                               {"chip", b.chip.name},
                               {"plugged", b.plugged},
                               {"kernel_driver_bound", b.kernel_bound},
                               {"claimed", b.claimed_by != nullptr},
                               {"claims", b.claims},
                               {"opens", b.opens},
                               {"latency_ms", b.latency_ms}});
        }
        std::ofstream out(s.report, std::ios::trunc);
        out << json{{"bridges", bridges}, {"emulation_cpu_s", static_cast<double>(g_emulation_cpu_ns) / 1e9}}.dump(2)
            << '\n';
    }
    if (!s.flash_dir.empty()) {
        for (std::size_t i = 0; i < s.bridges.size(); ++i) {
            const auto& flash = s.bridges[i].device->flash();
            std::ofstream out(s.flash_dir / ("bridge-" + std::to_string(i) + ".flash"),
                              std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(flash.data()),
                      static_cast<std::streamsize>(flash.size()));
        }
    }
}

// Parses a set-up; on success replaces the bridges. Under the lock.
bool ConfigureLocked(const json& setup, const std::filesystem::path& base) {
    State& s = S();
    ff::sim::ScenarioResult scenario;
    const json sc = setup.value("scenario", json::object());
    if (sc.is_string()) {
        std::filesystem::path p = sc.get<std::string>();
        if (p.is_relative()) p = base / p;
        scenario = ff::sim::LoadScenario(p);
    } else {
        scenario = ff::sim::ParseScenario(sc.dump(), "scenario");
    }
    if (!scenario.scenario) {
        s.last_error = scenario.error;
        return false;
    }
    const json options = setup.value("bridges", json::array());
    std::vector<Bridge> bridges;
    for (std::size_t i = 0; i < scenario.scenario->devices.size(); ++i) {
        ff::sim::DeviceConfig config = scenario.scenario->devices[i];
        Bridge b;
        const json o = i < options.size() ? options[i] : json::object();
        const std::string chip = o.value("chip", "FT232R");
        if (chip == "FT232H") {
            b.chip = kFt232h;
        } else if (chip != "FT232R") {
            s.last_error = "bridges[" + std::to_string(i) + "].chip: FT232R or FT232H";
            return false;
        }
        b.kernel_bound = o.value("kernel_driver", true);
        b.line_baud = o.value("line_baud", 0L);
        if (b.line_baud < 0 || b.line_baud > 12'000'000) {
            s.last_error = "bridges[" + std::to_string(i) + "].line_baud: 0 to 12000000";
            return false;
        }
        const std::string timing = o.value("timing", setup.value("timing", std::string("frame")));
        if (timing == "xhci") {
            b.timing = Timing::Xhci;
        } else if (timing != "frame") {
            s.last_error = "timing: \"frame\" or \"xhci\"";
            return false;
        }
        const std::string unplug_error = o.value("unplug_error", std::string());
        if (unplug_error == "io") {
            b.unplug_error = LIBUSB_ERROR_IO;
        } else if (unplug_error == "pipe") {
            b.unplug_error = LIBUSB_ERROR_PIPE;
        } else if (unplug_error == "none") {
            b.unplug_error = 0;
        } else if (!unplug_error.empty()) {
            s.last_error = "bridges[" + std::to_string(i) + "].unplug_error: \"io\", \"pipe\" or \"none\"";
            return false;
        }
        b.unplug_error_ms = o.value("unplug_error_ms", 50);
        b.reset_failures = o.value("open_fails_after_claim", 0);
        b.tty_held = o.value("tty_held", false);
        b.stall = o.value("stall", false);
        b.open_delay_ms = o.value("open_delay_ms", 0);
        b.access_denied = o.value("access", false) || config.open_error == ff::DriverStatus::PermissionDenied;
        b.claimed_elsewhere = o.value("busy", false) || config.open_error == ff::DriverStatus::DeviceBusy;
        b.io_on_open = config.open_error == ff::DriverStatus::IoError;
        // Port: "BUS-P.P..." from the scenario, else bus 1, port i + 1.
        if (config.port.empty()) config.port = "1-" + std::to_string(i + 1);
        {
            const auto dash = config.port.find('-');
            b.bus = static_cast<std::uint8_t>(std::stoi(config.port.substr(0, dash)));
            std::stringstream rest(config.port.substr(dash + 1));
            std::string part;
            while (std::getline(rest, part, '.')) b.ports.push_back(static_cast<std::uint8_t>(std::stoi(part)));
        }
        bool plugged = config.plugged;
        if (o.contains("plug_after_ms")) {
            b.plug_at = Clock::now() + std::chrono::milliseconds(o["plug_after_ms"].get<int>());
            plugged = false;
        }
        b.device = std::make_unique<ff::sim::Device>(std::move(config));
        b.plugged = false;
        if (plugged) {
            const bool bound = b.kernel_bound;
            PlugLocked(b);
            b.kernel_bound = bound;
        }
        bridges.push_back(std::move(b));
    }
    s.bridges = std::move(bridges);
    g_bus_order.seed();
    s.report = setup.contains("report") ? std::filesystem::path(setup["report"].get<std::string>())
                                        : std::filesystem::path();
    s.flash_dir = setup.contains("flash_dir")
                      ? std::filesystem::path(setup["flash_dir"].get<std::string>())
                      : std::filesystem::path();
    s.loaded = true;
    WriteReportLocked();
    return true;
}

// Reads $FLASHFEEDER_USB_EMULATION once, when nothing was set up yet. Under the lock.
void LoadFromEnvironmentLocked() {
    State& s = S();
    if (s.loaded) return;
    s.loaded = true;
    const char* path = std::getenv("FLASHFEEDER_USB_EMULATION");
    if (path == nullptr || *path == '\0') return;
    std::ifstream in(path);
    json setup;
    try {
        setup = json::parse(in);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "usb emulation: %s: %s\n", path, e.what());
        return;
    }
    if (!ConfigureLocked(setup, std::filesystem::path(path).parent_path())) {
        std::fprintf(stderr, "usb emulation: %s: %s\n", path, s.last_error.c_str());
    }
}

struct ReportAtExit {
    ~ReportAtExit() {
        std::lock_guard lock(S().mutex);
        WriteReportLocked();
    }
} g_report_at_exit;

// The device unplugs itself when its simulated device asks (an "unplug" fault).
void ActOnUnplugRequestLocked(Bridge& b) {
    if (b.device->TakeUnplugRequest()) {
        UnplugLocked(b);
        b.device->Note(DeviceTime(Clock::now()), "unplugged");
        WriteReportLocked();
    }
}

// A transfer ended by a cancel, internally; the asynchronous API reports it as cancelled.
constexpr int kCancelled = 1;

// What a transfer on a device that is no longer there fails with: the unplug error while the
// port is dying, NO_DEVICE after. Under the lock.
int GoneError(const libusb_device* d) {
    const Bridge* b = Known(d);
    if (b != nullptr && b->generation == d->generation && b->dying_until && Clock::now() < *b->dying_until) {
        return b->dying_error;
    }
    return LIBUSB_ERROR_NO_DEVICE;
}

// When the host controller reports a transfer that ended on the bus at `end`.
Clock::time_point Reported(const Bridge& b, Clock::time_point end, int xhci_delay_us) {
    return b.timing == Timing::Frame ? NextBoundary(end, b.chip.frame_us) : end + Micros(xhci_delay_us);
}

Clock::time_point AtDeviceTime(std::uint64_t us) { return S().t0 + Micros(static_cast<std::int64_t>(us)); }

// The device time at or after `t`, so that a request is never seen before its last byte has
// crossed the line.
std::uint64_t CeilDeviceTime(Clock::time_point t) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t - S().t0).count();
    return static_cast<std::uint64_t>((since + 999) / 1000);
}

// Bytes on the wire that have reached the chip by `now` move into its receive buffer.
void LandArrivedLocked(Bridge& b, Clock::time_point now) {
    if (b.wire_in.empty()) return;
    const auto byte_time = ByteTime(b);
    const std::size_t arrived =
        now < b.wire_in_start
            ? 0
            : std::min<std::size_t>(b.wire_in.size(), static_cast<std::size_t>((now - b.wire_in_start) / byte_time));
    // A full receive buffer drops what the line brings, as the chip does without flow control.
    const std::size_t room = static_cast<std::size_t>(b.chip.rx_buffer) - std::min(b.chip_rx.size(), static_cast<std::size_t>(b.chip.rx_buffer));
    const std::size_t kept = std::min(arrived, room);
    if (kept < arrived) b.overrun = true;
    b.chip_rx.insert(b.chip_rx.end(), b.wire_in.begin(), b.wire_in.begin() + static_cast<std::ptrdiff_t>(kept));
    b.wire_in.erase(b.wire_in.begin(), b.wire_in.begin() + static_cast<std::ptrdiff_t>(arrived));
    b.wire_in_start += byte_time * static_cast<long>(arrived);
}

// Brings the serial line up to `now`: an answer the device has ready starts on the wire once
// the device had it and the line is free, at one byte time a byte. Under the lock.
void AdvanceLineLocked(Bridge& b, Clock::time_point now) {
    LandArrivedLocked(b, now);
    const std::uint64_t device_now = DeviceTime(now);
    const auto ready_at = b.device->ReadyAt();
    if (!ready_at || *ready_at > device_now) return;
    std::vector<std::uint8_t> bytes(b.device->Queued(device_now));
    b.device->Take(bytes, device_now);
    const auto byte_time = ByteTime(b);
    if (b.wire_in.empty()) b.wire_in_start = std::max(AtDeviceTime(*ready_at), b.wire_in_free);
    b.wire_in.insert(b.wire_in.end(), bytes.begin(), bytes.end());
    b.wire_in_free = b.wire_in_start + byte_time * static_cast<long>(b.wire_in.size());
    LandArrivedLocked(b, now);
}

// When the chip's receive buffer will hold `count` bytes, if the wire brings them.
std::optional<Clock::time_point> WhenBufferedLocked(const Bridge& b, std::size_t count) {
    if (b.chip_rx.size() >= count) return Clock::now();
    const std::size_t missing = count - b.chip_rx.size();
    if (missing > b.wire_in.size()) return std::nullopt;
    return b.wire_in_start + ByteTime(b) * static_cast<long>(missing);
}

// The data bytes of a full packet: the chip puts two status bytes first.
std::size_t PacketPayload(const Chip& chip) { return static_cast<std::size_t>(chip.max_packet - 2); }

// Whether the answer the device holds back, once on the wire, brings a full packet's worth into
// the chip's buffer.
bool HeldAnswerFillsLocked(const Bridge& b) {
    const auto ready = b.device->ReadyAt();
    return ready && b.chip_rx.size() + b.wire_in.size() + b.device->Queued(*ready) >= PacketPayload(b.chip);
}

// When a bulk IN transfer has to look at the chip again to send a full packet in time: when the
// wire has brought a packet's worth, or when the device's held-back answer that will make one
// is ready (looked at again then, with the answer on the wire). Shorter answers change nothing
// before the latency tick, which sends whatever has arrived by then.
std::optional<Clock::time_point> WhenFullLocked(const Bridge& b) {
    if (const auto full_at = WhenBufferedLocked(b, PacketPayload(b.chip))) return full_at;
    if (HeldAnswerFillsLocked(b)) return AtDeviceTime(*b.device->ReadyAt());
    return std::nullopt;
}

// A purge empties the chip's buffers. Bytes still on their way over the wire, or not yet sent
// by the device, are out of its reach: they arrive all the same.
void PurgeChipLocked(Bridge& b, std::uint32_t mask, Clock::time_point now) {
    if (mask & ff::kPurgeRx) {
        AdvanceLineLocked(b, now);
        b.chip_rx.clear();
    }
    if (mask & ff::kPurgeTx) {
        b.device->Purge(ff::kPurgeTx);
        b.wire_out_free = std::min(b.wire_out_free, now);
    }
}

// The baud rate a SIO_SET_BAUDRATE request selects, as the chip decodes it: a base clock over a
// divisor of 14 integer bits (wValue's low bits) and a fraction in eighths, whose code has its
// two low bits at the top of wValue and its high bit in wIndex (bit 0 on the FT232R; bit 8 on
// the FT232H, whose wIndex low byte names the interface). The base is 3 MHz, or on the FT232H
// 12 MHz when wIndex bit 9 selects its 120 MHz clock over 10. Integer 0 is the base itself, and
// 1 with no fraction the base over 1.5.
int BaudRateOf(std::uint16_t value, std::uint16_t index, const Chip& chip) {
    static constexpr int kEighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};
    const bool high_speed_chip = chip.speed == LIBUSB_SPEED_HIGH;
    const int fraction_high_bit = high_speed_chip ? (index >> 8) & 1 : index & 1;
    const int code = ((value >> 14) & 0x3) | (fraction_high_bit << 2);
    const int integer = value & 0x3FFF;
    const long base = high_speed_chip && (index & 0x200) != 0 ? 12'000'000 : 3'000'000;
    if (integer == 0 && code == 0) return static_cast<int>(base);
    if (integer == 1 && code == 0) return static_cast<int>(base * 2 / 3);
    const long eighths = static_cast<long>(integer) * 8 + kEighths[code];
    // Rounded to the nearest, as the figures in the chips' tables are.
    return static_cast<int>((base * 8 + eighths / 2) / eighths);
}

// The two status bytes of a packet the chip sends at `at`; an overrun is told once.
void PutStatusLocked(Bridge& b, unsigned char* out, Clock::time_point at) {
    std::uint8_t line = 0;
    if (b.wire_out_free <= at + ByteTime(b)) line |= kHoldingRegisterEmpty;
    if (b.wire_out_free <= at) line |= kTransmitterEmpty;
    if (std::exchange(b.overrun, false)) line |= kOverrun;
    out[0] = kModemStatus;
    out[1] = line;
}

std::size_t TakeBufferedLocked(Bridge& b, unsigned char* out, std::size_t max) {
    const std::size_t n = std::min(max, b.chip_rx.size());
    std::copy_n(b.chip_rx.begin(), n, out);
    b.chip_rx.erase(b.chip_rx.begin(), b.chip_rx.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

}  // namespace

// Bulk OUT (endpoint 2) carries bytes to the simulated device through the chip's transmit
// buffer and the serial line; bulk IN (endpoint 0x81) brings its answer back as the chip sends
// it: two status bytes at the start of every packet, full packets as soon as the chip holds a
// packet's worth of data, and the rest (or the status bytes alone) when the latency timer runs
// out.
namespace {

void PokeBulkIn(libusb_device_handle* h);

// A bulk OUT transfer, up to the next packet the chip has yet to take. Each packet is taken at
// its time on the bus (later while the chip's transmit buffer is full), however late this is
// looked at; the device sees it once its last byte has crossed the line.
Step StepBulkOut(libusb_device_handle* dev_handle, const unsigned char* data, int length, Clock::time_point start,
                 std::optional<Clock::time_point> deadline, BulkProgress& progress) {
    bool poke = false;  // the device took up an answer that fills a packet
    Step step;
    {
        std::lock_guard lock(S().mutex);
        while (true) {
            Bridge* b = Live(dev_handle->device);
            const Clock::time_point now = Clock::now();
            if (b == nullptr) {
                step = {true, GoneError(dev_handle->device), now};
                break;
            }
            if (!dev_handle->claimed) {
                step = {true, LIBUSB_ERROR_IO, now};
                break;
            }
            const int packet = std::min(length - progress.done, b->chip.max_packet);
            if (!progress.accept) {
                if (b->stall) {
                    progress.accept = deadline ? *deadline : start + std::chrono::hours(24);
                } else {
                    // The bus carries so many packets per (micro)frame.
                    progress.bus += Micros(b->chip.frame_us / b->chip.packets_per_frame);
                    progress.accept = progress.bus;
                    // The chip refuses the packet (NAK) until its transmit buffer has room.
                    const auto room_at = b->wire_out_free - ByteTime(*b) * (b->chip.tx_buffer - packet);
                    progress.accept = std::max(*progress.accept, room_at);
                }
            }
            if (now < *progress.accept) {
                if (deadline && now >= *deadline) {
                    step = {true, LIBUSB_ERROR_TIMEOUT, now};
                    break;
                }
                // Looked at again when the chip takes the packet, and every 20 ms for an unplug.
                step = {false, 0, std::min(*progress.accept, now + std::chrono::milliseconds(20))};
                if (deadline) step.at = std::min(step.at, *deadline);
                break;
            }
            if (b->stall) {
                step = {true, LIBUSB_ERROR_TIMEOUT, now};
                break;
            }
            const Clock::time_point taken = *progress.accept;
            progress.accept.reset();
            const Clock::time_point on_line = std::max(b->wire_out_free, taken);
            b->wire_out_free = on_line + ByteTime(*b) * packet;
            // A purge that reaches the chip after it took the packet discards the bytes not yet on
            // the line: the device sees the frame cut.
            std::size_t delivered = static_cast<std::size_t>(packet);
            if (b->tx_purge_at && *b->tx_purge_at > taken && *b->tx_purge_at < b->wire_out_free) {
                delivered = static_cast<std::size_t>(std::max<long>(0, (*b->tx_purge_at - on_line) / ByteTime(*b)));
                b->wire_out_free = std::max(*b->tx_purge_at, on_line);
            }
            if (delivered > 0 && !b->device->Receive({data + progress.done, delivered},
                                                     CeilDeviceTime(on_line + ByteTime(*b) * static_cast<long>(delivered)))) {
                step = {true, LIBUSB_ERROR_IO, taken};  // the simulated device's "send_fails"
                break;
            }
            progress.done += packet;
            ActOnUnplugRequestLocked(*b);
            if (Live(dev_handle->device) != nullptr && HeldAnswerFillsLocked(*b)) poke = true;
            if (progress.done >= length) {
                step = {true, LIBUSB_SUCCESS, taken};
                break;
            }
        }
    }
    if (poke) PokeBulkIn(dev_handle);
    return step;
}

// A bulk IN transfer, up to the moment the chip next acts. `poked`: the transfer is looked at
// again when the device takes up an answer that fills a packet (see PokeBulkIn), as a submitted
// one is; a synchronous one cannot be told and looks every millisecond. An ended transfer's `at`
// is when the host controller reports it.
Step StepBulkIn(libusb_device_handle* dev_handle, unsigned char* data, int length, Clock::time_point start,
                std::optional<Clock::time_point> deadline, bool poked, BulkProgress& progress) {
    std::lock_guard lock(S().mutex);
    Bridge* b = Live(dev_handle->device);
    const Clock::time_point now = Clock::now();
    if (b == nullptr) return {true, GoneError(dev_handle->device), now};
    if (!dev_handle->claimed) return {true, LIBUSB_ERROR_IO, now};
    int& filled = progress.done;
    Clock::time_point wake = now + std::chrono::milliseconds(20);  // a stalled bridge: looked at for an unplug
    if (!b->stall) {
        const int mps = b->chip.max_packet;
        const std::size_t payload = PacketPayload(b->chip);
        // The chip acts at the moment its latency timer runs out, however late this is looked
        // at: what it sends is decided at that moment (or when the transfer began, if that was
        // later), so a busy host does not change where packets are cut.
        const Clock::time_point due = b->last_in_packet + std::chrono::milliseconds(b->latency_ms);
        const Clock::time_point at = now >= due ? std::max(due, start) : now;
        AdvanceLineLocked(*b, at);
        // Full packets go out as soon as the chip holds a packet's worth.
        while (length - filled >= mps && b->chip_rx.size() >= payload) {
            PutStatusLocked(*b, data + filled, at);
            TakeBufferedLocked(*b, data + filled + 2, payload);
            filled += mps;
            b->last_in_packet = at;
        }
        const bool full = length - filled < 2;
        const Clock::time_point tick = b->last_in_packet + std::chrono::milliseconds(b->latency_ms);
        if (full || at >= tick) {
            // The latency timer ran out: a short packet with what there is, maybe nothing.
            if (!full) {
                const int room = std::min(length - filled, mps) - 2;
                PutStatusLocked(*b, data + filled, at);
                filled += 2 + static_cast<int>(TakeBufferedLocked(*b, data + filled + 2, static_cast<std::size_t>(room)));
                b->last_in_packet = at;
            }
            ActOnUnplugRequestLocked(*b);
            ++b->in_transfers;
            return {true, LIBUSB_SUCCESS, Reported(*b, at, b->chip.bulk_in_us)};
        }
        // Something changes at the latency tick, or when the chip holds a full packet.
        wake = tick;
        if (const auto full_at = WhenFullLocked(*b)) wake = std::min(wake, *full_at);
        wake = std::min(wake, poked ? now + std::chrono::milliseconds(20) : NextBoundary(now, 1000));
    }
    if (deadline && now >= *deadline) return {true, LIBUSB_ERROR_TIMEOUT, now};
    if (deadline) wake = std::min(wake, *deadline);
    return {false, 0, wake};
}

// A transfer of the synchronous API, its steps taken on the caller's thread.
int BulkSynchronously(libusb_device_handle* dev_handle, unsigned char endpoint, unsigned char* data, int length,
                      int* actual_length, Clock::time_point start, std::optional<Clock::time_point> deadline) {
    BulkProgress progress;
    progress.bus = start;
    const bool in = endpoint == 0x81;
    while (true) {
        const Step step = in ? StepBulkIn(dev_handle, data, length, start, deadline, false, progress)
                             : StepBulkOut(dev_handle, data, length, start, deadline, progress);
        if (actual_length != nullptr) *actual_length = progress.done;
        std::this_thread::sleep_until(step.at);
        if (!step.ended) continue;
        if (!in || step.result != LIBUSB_SUCCESS) return step.result;
        // What the chip sent is the host's once the controller reports it, if the device is
        // still there.
        std::lock_guard lock(S().mutex);
        return Live(dev_handle->device) != nullptr ? LIBUSB_SUCCESS : GoneError(dev_handle->device);
    }
}

}  // namespace

// ============================================================================ the libusb API
extern "C" {

int libusb_init(libusb_context** ctx) {
    std::lock_guard lock(S().mutex);
    LoadFromEnvironmentLocked();
    ++S().live_contexts;
    if (ctx != nullptr) *ctx = new libusb_context;
    return LIBUSB_SUCCESS;
}

void libusb_exit(libusb_context* ctx) {
    std::lock_guard lock(S().mutex);
    WriteReportLocked();
    --S().live_contexts;
    if (ctx != nullptr && ctx != &g_default_context) delete ctx;
}

void libusb_set_debug(libusb_context*, int) {}
int libusb_set_option(libusb_context*, enum libusb_option, ...) { return LIBUSB_SUCCESS; }

const char* libusb_error_name(int code) {
    switch (code) {
        case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
        case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
        default: return "LIBUSB_ERROR_OTHER";
    }
}
const char* libusb_strerror(int code) { return libusb_error_name(code); }

ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list) {
    std::lock_guard lock(S().mutex);
    LoadFromEnvironmentLocked();
    for (Bridge& b : S().bridges) {
        if (b.plug_at && Clock::now() >= *b.plug_at) {
            b.plug_at.reset();
            if (!b.plugged) PlugLocked(b);
        }
    }
    std::vector<libusb_device*> devices;
    for (std::size_t i = 0; i < S().bridges.size(); ++i) {
        const Bridge& b = S().bridges[i];
        if (!b.plugged) continue;
        auto* d = new libusb_device;
        d->bridge = static_cast<int>(i);
        d->generation = b.generation;
        devices.push_back(d);
    }
    auto** out = static_cast<libusb_device**>(std::calloc(devices.size() + 1, sizeof(libusb_device*)));
    if (out == nullptr) return LIBUSB_ERROR_NO_MEM;
    std::copy(devices.begin(), devices.end(), out);
    *list = out;
    return static_cast<ssize_t>(devices.size());
}

libusb_device* libusb_ref_device(libusb_device* dev) {
    ++dev->refs;
    return dev;
}

void libusb_unref_device(libusb_device* dev) {
    if (dev != nullptr && --dev->refs == 0) delete dev;
}

void libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (list == nullptr) return;
    if (unref_devices) {
        for (libusb_device** d = list; *d != nullptr; ++d) libusb_unref_device(*d);
    }
    std::free(list);
}

uint8_t libusb_get_bus_number(libusb_device* dev) {
    std::lock_guard lock(S().mutex);
    const Bridge* b = Known(dev);
    return b ? b->bus : 0;
}

uint8_t libusb_get_device_address(libusb_device* dev) {
    std::lock_guard lock(S().mutex);
    const Bridge* b = Known(dev);
    return b ? b->address : 0;
}

uint8_t libusb_get_port_number(libusb_device* dev) {
    std::lock_guard lock(S().mutex);
    const Bridge* b = Known(dev);
    return b && !b->ports.empty() ? b->ports.back() : 0;
}

int libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int port_numbers_len) {
    std::lock_guard lock(S().mutex);
    const Bridge* b = Known(dev);
    if (b == nullptr) return LIBUSB_ERROR_NOT_FOUND;
    if (static_cast<int>(b->ports.size()) > port_numbers_len) return LIBUSB_ERROR_OVERFLOW;
    std::copy(b->ports.begin(), b->ports.end(), port_numbers);
    return static_cast<int>(b->ports.size());
}

int libusb_get_device_speed(libusb_device* dev) {
    std::lock_guard lock(S().mutex);
    const Bridge* b = Known(dev);
    return b ? b->chip.speed : LIBUSB_SPEED_UNKNOWN;
}

int libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
    std::lock_guard lock(S().mutex);
    const Bridge* b = Known(dev);
    if (b == nullptr) return LIBUSB_ERROR_NOT_FOUND;
    *desc = {};
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = b->chip.speed == LIBUSB_SPEED_HIGH ? 0x0200 : 0x0200;
    desc->bMaxPacketSize0 = b->chip.speed == LIBUSB_SPEED_HIGH ? 64 : 8;
    desc->idVendor = 0x0403;
    desc->idProduct = b->chip.product;
    desc->bcdDevice = b->chip.bcd_device;
    desc->iManufacturer = 1;
    desc->iProduct = 2;
    desc->iSerialNumber = 3;
    desc->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

int libusb_get_config_descriptor(libusb_device* dev, uint8_t config_index,
                                 struct libusb_config_descriptor** config) {
    int mps = 0;
    {
        std::lock_guard lock(S().mutex);
        const Bridge* b = Known(dev);
        if (b == nullptr) return LIBUSB_ERROR_NOT_FOUND;
        mps = b->chip.max_packet;
    }
    if (config_index != 0) return LIBUSB_ERROR_NOT_FOUND;
    auto* endpoints = new libusb_endpoint_descriptor[2]{};
    endpoints[0] = {LIBUSB_DT_ENDPOINT_SIZE, LIBUSB_DT_ENDPOINT, 0x81, LIBUSB_TRANSFER_TYPE_BULK,
                    static_cast<uint16_t>(mps), 0, 0, 0, nullptr, 0};
    endpoints[1] = {LIBUSB_DT_ENDPOINT_SIZE, LIBUSB_DT_ENDPOINT, 0x02, LIBUSB_TRANSFER_TYPE_BULK,
                    static_cast<uint16_t>(mps), 0, 0, 0, nullptr, 0};
    auto* setting = new libusb_interface_descriptor{};
    setting->bLength = LIBUSB_DT_INTERFACE_SIZE;
    setting->bDescriptorType = LIBUSB_DT_INTERFACE;
    setting->bNumEndpoints = 2;
    setting->bInterfaceClass = 0xFF;
    setting->bInterfaceSubClass = 0xFF;
    setting->bInterfaceProtocol = 0xFF;
    setting->iInterface = 2;
    setting->endpoint = endpoints;
    auto* interface = new libusb_interface{setting, 1};
    auto* c = new libusb_config_descriptor{};
    c->bLength = LIBUSB_DT_CONFIG_SIZE;
    c->bDescriptorType = LIBUSB_DT_CONFIG;
    c->wTotalLength = LIBUSB_DT_CONFIG_SIZE + LIBUSB_DT_INTERFACE_SIZE + 2 * LIBUSB_DT_ENDPOINT_SIZE;
    c->bNumInterfaces = 1;
    c->bConfigurationValue = 1;
    c->bmAttributes = 0xA0;
    c->MaxPower = 45;
    c->interface = interface;
    *config = c;
    return LIBUSB_SUCCESS;
}

int libusb_get_active_config_descriptor(libusb_device* dev, struct libusb_config_descriptor** config) {
    return libusb_get_config_descriptor(dev, 0, config);
}

void libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
    if (config == nullptr) return;
    delete[] config->interface->altsetting->endpoint;
    delete config->interface->altsetting;
    delete config->interface;
    delete config;
}

int libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
    int delay_ms = 0;
    {
        std::lock_guard lock(S().mutex);
        Bridge* b = Live(dev);
        if (b == nullptr) return LIBUSB_ERROR_NO_DEVICE;
        ++b->opens;
        if (b->access_denied) return LIBUSB_ERROR_ACCESS;
        if (b->io_on_open) return LIBUSB_ERROR_IO;
        delay_ms = b->open_delay_ms;
        ++b->opens_under_way;
    }
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    std::lock_guard lock(S().mutex);
    // Counted on the bridge the open began on, even if it has gone since (a new plug is a new
    // device), unless a new set-up has replaced the bridges meanwhile.
    if (static_cast<std::size_t>(dev->bridge) < S().bridges.size()) {
        int& under_way = S().bridges[static_cast<std::size_t>(dev->bridge)].opens_under_way;
        under_way = std::max(0, under_way - 1);
    }
    if (Live(dev) == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    auto* h = new libusb_device_handle;
    h->device = libusb_ref_device(dev);
    *dev_handle = h;
    return LIBUSB_SUCCESS;
}

libusb_device* libusb_get_device(libusb_device_handle* dev_handle) { return dev_handle->device; }

static int ReleaseLocked(libusb_device_handle* h, int interface_number) {
    if (interface_number != 0 || !h->claimed) return LIBUSB_ERROR_NOT_FOUND;
    h->claimed = false;
    Bridge* b = Live(h->device);
    if (b == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    b->claimed_by = nullptr;
    // As libusb on Linux: with auto-detach on, releasing binds the kernel driver again.
    if (h->auto_detach) b->kernel_bound = true;
    WriteReportLocked();
    return LIBUSB_SUCCESS;
}

void libusb_close(libusb_device_handle* dev_handle) {
    if (dev_handle == nullptr) return;
    EndQueues(dev_handle);
    {
        std::lock_guard lock(S().mutex);
        // Closing drops a claim; like usbfs, it does not bind the kernel driver again.
        if (dev_handle->claimed) {
            if (Bridge* b = Live(dev_handle->device)) b->claimed_by = nullptr;
        }
        WriteReportLocked();
    }
    libusb_unref_device(dev_handle->device);
    delete dev_handle;
}

int libusb_get_configuration(libusb_device_handle* dev_handle, int* config) {
    std::lock_guard lock(S().mutex);
    if (Live(dev_handle->device) == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    *config = 1;
    return LIBUSB_SUCCESS;
}

int libusb_set_configuration(libusb_device_handle* dev_handle, int configuration) {
    std::lock_guard lock(S().mutex);
    Bridge* b = Live(dev_handle->device);
    if (b == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    if (configuration != 1 && configuration != -1) return LIBUSB_ERROR_NOT_FOUND;
    if (b->kernel_bound || b->claimed_by != nullptr || b->claimed_elsewhere) return LIBUSB_ERROR_BUSY;
    return LIBUSB_SUCCESS;
}

int libusb_claim_interface(libusb_device_handle* dev_handle, int interface_number) {
    std::lock_guard lock(S().mutex);
    Bridge* b = Live(dev_handle->device);
    if (b == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number != 0) return LIBUSB_ERROR_NOT_FOUND;
    if (dev_handle->claimed) return LIBUSB_SUCCESS;
    if (b->claimed_elsewhere || (b->claimed_by != nullptr && b->claimed_by != dev_handle)) {
        return LIBUSB_ERROR_BUSY;
    }
    if (b->kernel_bound) {
        if (!dev_handle->auto_detach) return LIBUSB_ERROR_BUSY;
        UnbindKernelDriverLocked(*b);
    }
    dev_handle->claimed = true;
    b->claimed_by = dev_handle;
    ++b->claims;
    WriteReportLocked();
    return LIBUSB_SUCCESS;
}

int libusb_release_interface(libusb_device_handle* dev_handle, int interface_number) {
    std::lock_guard lock(S().mutex);
    return ReleaseLocked(dev_handle, interface_number);
}

int libusb_set_interface_alt_setting(libusb_device_handle* dev_handle, int, int) {
    std::lock_guard lock(S().mutex);
    return Live(dev_handle->device) ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

int libusb_kernel_driver_active(libusb_device_handle* dev_handle, int interface_number) {
    std::lock_guard lock(S().mutex);
    Bridge* b = Live(dev_handle->device);
    if (b == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number != 0) return LIBUSB_ERROR_NOT_FOUND;
    return b->kernel_bound ? 1 : 0;
}

int libusb_detach_kernel_driver(libusb_device_handle* dev_handle, int interface_number) {
    std::lock_guard lock(S().mutex);
    Bridge* b = Live(dev_handle->device);
    if (b == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number != 0 || !b->kernel_bound) return LIBUSB_ERROR_NOT_FOUND;
    UnbindKernelDriverLocked(*b);
    WriteReportLocked();
    return LIBUSB_SUCCESS;
}

int libusb_attach_kernel_driver(libusb_device_handle* dev_handle, int interface_number) {
    std::lock_guard lock(S().mutex);
    Bridge* b = Live(dev_handle->device);
    if (b == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number != 0) return LIBUSB_ERROR_NOT_FOUND;
    if (b->kernel_bound) return LIBUSB_ERROR_BUSY;
    if (b->claimed_by != nullptr) return LIBUSB_ERROR_BUSY;
    b->kernel_bound = true;
    WriteReportLocked();
    return LIBUSB_SUCCESS;
}

int libusb_set_auto_detach_kernel_driver(libusb_device_handle* dev_handle, int enable) {
    dev_handle->auto_detach = enable != 0;
    return LIBUSB_SUCCESS;
}

int libusb_reset_device(libusb_device_handle* dev_handle) {
    std::lock_guard lock(S().mutex);
    return Live(dev_handle->device) ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

}  // extern "C"

namespace {

void PutLe16(std::vector<std::uint8_t>& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// A standard descriptor as the chip answers GET_DESCRIPTOR on endpoint 0: the device, its one
// configuration (with its interface and two bulk endpoints), and the strings in UTF-16 (string 0:
// the one language, US English). False for any other. Under the lock.
bool DescriptorLocked(Bridge& b, std::uint8_t type, std::uint8_t index, std::vector<std::uint8_t>& out) {
    out.clear();
    const unsigned mps = static_cast<unsigned>(b.chip.max_packet);
    switch (type) {
        case LIBUSB_DT_DEVICE:
            if (index != 0) return false;
            out = {LIBUSB_DT_DEVICE_SIZE, LIBUSB_DT_DEVICE};
            PutLe16(out, 0x0200);
            out.insert(out.end(), {0, 0, 0, static_cast<std::uint8_t>(b.chip.speed == LIBUSB_SPEED_HIGH ? 64 : 8)});
            PutLe16(out, 0x0403);
            PutLe16(out, b.chip.product);
            PutLe16(out, b.chip.bcd_device);
            out.insert(out.end(), {1, 2, 3, 1});
            return true;
        case LIBUSB_DT_CONFIG:
            if (index != 0) return false;
            out = {LIBUSB_DT_CONFIG_SIZE, LIBUSB_DT_CONFIG};
            PutLe16(out, LIBUSB_DT_CONFIG_SIZE + LIBUSB_DT_INTERFACE_SIZE + 2 * LIBUSB_DT_ENDPOINT_SIZE);
            out.insert(out.end(), {1, 1, 0, 0xA0, 45});
            out.insert(out.end(), {LIBUSB_DT_INTERFACE_SIZE, LIBUSB_DT_INTERFACE, 0, 0, 2, 0xFF, 0xFF, 0xFF, 2});
            for (const std::uint8_t endpoint : {std::uint8_t{0x81}, std::uint8_t{0x02}}) {
                out.insert(out.end(), {LIBUSB_DT_ENDPOINT_SIZE, LIBUSB_DT_ENDPOINT, endpoint, LIBUSB_TRANSFER_TYPE_BULK});
                PutLe16(out, mps);
                out.push_back(0);
            }
            return true;
        case LIBUSB_DT_STRING: {
            std::string text;
            switch (index) {
                case 0: out = {4, LIBUSB_DT_STRING, 0x09, 0x04}; return true;
                case 1: text = "FTDI"; break;
                case 2:
                    if (b.device->TakeDescriptionFailure()) return false;
                    text = b.device->config().description;
                    break;
                case 3: text = b.device->config().serial; break;
                default: return false;
            }
            out = {0, LIBUSB_DT_STRING};
            // UTF-8 to UTF-16 code units (the texts here stay within the first plane).
            for (std::size_t i = 0; i < text.size() && out.size() < 254;) {
                const auto c = static_cast<unsigned char>(text[i]);
                const int extra = c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
                unsigned unit = extra == 2 ? c & 0x0F : extra == 1 ? c & 0x1F : c;
                for (int k = 1; k <= extra && i + static_cast<std::size_t>(k) < text.size(); ++k) {
                    unit = (unit << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
                }
                i += static_cast<std::size_t>(extra) + 1;
                PutLe16(out, unit);
            }
            out[0] = static_cast<std::uint8_t>(out.size());
            return true;
        }
        default: return false;
    }
}

// A vendor request of the FT232 family; its effect on the chip is immediate, its completion is
// reported as the host controller would.
// A submitted transfer passes `submitted` and `report_at`: it is reported as the controller
// reports a transfer that began then, and not before its effect.
int ControlTransfer(libusb_device_handle* dev_handle, uint8_t request_type, uint8_t bRequest, uint16_t wValue,
                    uint16_t wIndex, unsigned char* data, uint16_t wLength, Clock::time_point* report_at = nullptr,
                    std::optional<Clock::time_point> submitted = std::nullopt) {
    Clock::time_point done;
    int result = 0;
    const auto finish = [&](int value) {
        if (report_at != nullptr) {
            *report_at = done;
            return value;
        }
        std::this_thread::sleep_until(done);
        std::lock_guard lock(S().mutex);
        if (Live(dev_handle->device) == nullptr) return GoneError(dev_handle->device);
        return value;
    };
    std::unique_lock lock(S().mutex);
    {
        Bridge* b = Live(dev_handle->device);
        if (b == nullptr) return GoneError(dev_handle->device);
        const Clock::time_point now = Clock::now();
        done = std::max(Reported(*b, submitted.value_or(now), b->chip.control_us), now);
        const bool in = (request_type & LIBUSB_ENDPOINT_IN) != 0;
        if ((request_type & (0x03 << 5)) == LIBUSB_REQUEST_TYPE_STANDARD) {
            if (bRequest != LIBUSB_REQUEST_GET_DESCRIPTOR || !in) return LIBUSB_ERROR_PIPE;
            std::vector<std::uint8_t> descriptor;
            if (!DescriptorLocked(*b, static_cast<std::uint8_t>(wValue >> 8), static_cast<std::uint8_t>(wValue & 0xFF),
                                  descriptor)) {
                return LIBUSB_ERROR_PIPE;
            }
            result = static_cast<int>(std::min<std::size_t>(descriptor.size(), wLength));
            std::copy_n(descriptor.begin(), result, data);
            lock.unlock();
            return finish(result);
        }
        if ((request_type & (0x03 << 5)) != LIBUSB_REQUEST_TYPE_VENDOR) return LIBUSB_ERROR_PIPE;
        // The vendor requests of the FT232 family (libftdi's SIO_* requests).
        switch (bRequest) {
            case 0x00:  // reset, purge
                if (wValue == 0 || wValue == 1) b->tx_purge_at.reset();
                if (wValue == 0) {
                    if (b->reset_failures > 0 && dev_handle->claimed) {
                        --b->reset_failures;
                        return LIBUSB_ERROR_PIPE;
                    }
                    PurgeChipLocked(*b, ff::kPurgeRx | ff::kPurgeTx, now);
                } else if (wValue == 1) {  // the chip's FIFO towards the serial line
                    PurgeChipLocked(*b, ff::kPurgeTx, now);
                } else if (wValue == 2) {  // the chip's FIFO towards the host
                    PurgeChipLocked(*b, ff::kPurgeRx, now);
                } else {
                    return LIBUSB_ERROR_PIPE;
                }
                break;
            case 0x03:  // baud rate
                b->baud_rate_set = BaudRateOf(wValue, wIndex, b->chip);
                b->line_rate = b->baud_rate_set;
                break;
            case 0x01:  // modem control (DTR, RTS)
            case 0x02:  // flow control
            case 0x04:  // line properties
            case 0x06:  // event character
            case 0x07:  // error character
            case 0x0B:  // bit mode
                break;
            case 0x05:  // poll modem status
                if (!in || wLength < 2) return LIBUSB_ERROR_PIPE;
                PutStatusLocked(*b, data, now);
                result = 2;
                break;
            case 0x09:  // set latency timer
                if ((wValue & 0xFF) < 1) return LIBUSB_ERROR_PIPE;
                b->latency_ms = wValue & 0xFF;
                WriteReportLocked();
                break;
            case 0x0A:  // get latency timer
                if (!in || wLength < 1) return LIBUSB_ERROR_PIPE;
                data[0] = static_cast<unsigned char>(b->latency_ms);
                result = 1;
                break;
            case 0x0C:  // read pins
                if (!in || wLength < 1) return LIBUSB_ERROR_PIPE;
                data[0] = 0xFF;
                result = 1;
                break;
            case 0x90:  // read EEPROM word: an empty EEPROM
                if (!in || wLength < 2) return LIBUSB_ERROR_PIPE;
                data[0] = data[1] = 0xFF;
                result = 2;
                break;
            default: return LIBUSB_ERROR_PIPE;
        }
    }
    lock.unlock();
    return finish(result);
}

// --- The asynchronous API. Finished transfers wait for the program's event handling, which runs
// their callbacks; one queue of them serves every context, as programs here use one.
struct Async {
    std::mutex mutex;
    std::condition_variable wake;  // event handling: a report is due, or an interrupt
    std::multimap<Clock::time_point, libusb_transfer*> done;  // by the time the controller reports them
    bool interrupted = false;
    std::unordered_map<libusb_transfer*, EndpointQueue*> in_flight;  // submitted, callback not yet run
    std::set<std::thread::id> event_threads;                // that ever handled events
    int misuses = 0;  // a handle closed or a transfer freed while a transfer was in flight
    std::map<int, int> most_in_pending;  // by bridge: bulk IN transfers submitted and unfinished at once
    std::map<int, int> out_failures_told;  // by bridge: failed bulk OUT transfers whose callback has run
    // The host controller (RunController): the endpoints with something to do, by when.
    std::multimap<Clock::time_point, EndpointQueue*> schedule;
    std::condition_variable controller_wake;  // an endpoint has something to do sooner
    std::condition_variable endpoint_idle;    // an endpoint's current transfer has ended
    std::thread controller;
};

Async& A() {
    static Async* async = new Async;  // never destroyed, like S()
    return *async;
}

void CountTransferLocked(Bridge& b, bool control, unsigned char endpoint, bool sync) {
    if (control) ++b.control_transfers;
    if (sync && !control && (endpoint & LIBUSB_ENDPOINT_IN) != 0) ++b.sync_bulk_in;
}

enum libusb_transfer_status StatusOf(int result) {
    switch (result) {
        case LIBUSB_SUCCESS: return LIBUSB_TRANSFER_COMPLETED;
        case kCancelled: return LIBUSB_TRANSFER_CANCELLED;
        case LIBUSB_ERROR_TIMEOUT: return LIBUSB_TRANSFER_TIMED_OUT;
        case LIBUSB_ERROR_NO_DEVICE: return LIBUSB_TRANSFER_NO_DEVICE;
        case LIBUSB_ERROR_PIPE: return LIBUSB_TRANSFER_STALL;
        case LIBUSB_ERROR_OVERFLOW: return LIBUSB_TRANSFER_OVERFLOW;
        default: return LIBUSB_TRANSFER_ERROR;
    }
}

// How long after its submission a control transfer reaches the chip: anywhere up to the time the
// host controller takes to report it (drawn from g_bus_order).
// A purge of the transmit buffer is noted with the bridge, for the bulk transfers it may overtake.
Micros ControlLag(libusb_device_handle* h, const libusb_control_setup& setup, Clock::time_point start) {
    std::lock_guard lock(S().mutex);
    Bridge* b = Live(h->device);
    if (b == nullptr) return Micros(0);
    const Micros lag(std::uniform_int_distribution<int>(0, b->chip.control_us)(g_bus_order));
    const bool vendor = (setup.bmRequestType & (0x03 << 5)) == LIBUSB_REQUEST_TYPE_VENDOR;
    const std::uint16_t value = libusb_le16_to_cpu(setup.wValue);
    if (vendor && setup.bRequest == 0x00 && (value == 0 || value == 1)) {
        const Clock::time_point at = start + lag;
        b->tx_purge_at = b->tx_purge_at ? std::min(*b->tx_purge_at, at) : at;
    }
    return lag;
}

// Works one step of a transfer submitted at `start`.
Step StepTransfer(libusb_device_handle* h, libusb_transfer* t, Clock::time_point start, BulkProgress& progress) {
    std::optional<Clock::time_point> deadline;
    if (t->timeout != 0) deadline = start + std::chrono::milliseconds(t->timeout);
    if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
        // The chip acts on the request once the bus has carried it, somewhere within the time the
        // controller takes to report it; the bus keeps no order between it and the bulk transfers
        // submitted after it, so a send's first piece may reach the chip before a purge does.
        libusb_control_setup setup{};
        std::memcpy(&setup, t->buffer, sizeof setup);
        if (!progress.accept) {
            progress.accept = start + ControlLag(h, setup, start);
            if (Clock::now() < *progress.accept) return {false, 0, *progress.accept};
        }
        Clock::time_point report_at = start;
        const int result = ControlTransfer(h, setup.bmRequestType, setup.bRequest, libusb_le16_to_cpu(setup.wValue),
                                           libusb_le16_to_cpu(setup.wIndex), t->buffer + LIBUSB_CONTROL_SETUP_SIZE,
                                           libusb_le16_to_cpu(setup.wLength), &report_at, start);
        progress.done = std::max(result, 0);
        return {true, std::min(result, 0), report_at};
    }
    if (t->endpoint == 0x81) return StepBulkIn(h, t->buffer, t->length, start, deadline, true, progress);
    if (t->endpoint == 0x02) return StepBulkOut(h, t->buffer, t->length, start, deadline, progress);
    return {true, LIBUSB_ERROR_PIPE, Clock::now()};
}

// When a bulk IN transfer submitted now would first have something to do.
std::optional<Clock::time_point> NextLatencyLook(libusb_device_handle* h) {
    std::lock_guard lock(S().mutex);
    const Bridge* b = Live(h->device);
    if (b == nullptr || b->stall) return std::nullopt;
    Clock::time_point look = b->last_in_packet + std::chrono::milliseconds(b->latency_ms);
    if (const auto full_at = WhenFullLocked(*b)) look = std::min(look, *full_at);
    return look;
}

// The endpoint is looked at by `at` at the latest. Under A().mutex.
void ScheduleLocked(EndpointQueue& queue, Clock::time_point at) {
    Async& a = A();
    if (queue.scheduled) {
        if ((*queue.scheduled)->first <= at) return;
        a.schedule.erase(*queue.scheduled);
    }
    const bool earliest = a.schedule.empty() || at < a.schedule.begin()->first;
    queue.scheduled = a.schedule.emplace(at, &queue);
    if (earliest) a.controller_wake.notify_one();
}

void UnscheduleLocked(EndpointQueue& queue) {
    if (!queue.scheduled) return;
    A().schedule.erase(*queue.scheduled);
    queue.scheduled.reset();
}

// The device took up an answer that will fill a packet: the handle's bulk IN endpoint, quiet or
// in a transfer waiting for its latency tick, plans again (the chip sends a full packet as soon
// as it holds one).
void PokeBulkIn(libusb_device_handle* h) {
    std::lock_guard lock(A().mutex);
    const auto found = h->endpoints.find(0x81);
    if (found == h->endpoints.end()) return;
    EndpointQueue& queue = *found->second;
    // Also set while the controller takes a step on the endpoint, planned before the device took
    // up the answer.
    queue.poked = true;
    queue.quiet_until.reset();
    if (queue.current != nullptr || !queue.waiting.empty()) ScheduleLocked(queue, Clock::now());
}

// Under A().mutex. Reports come in the order of their times. Event handling waits for the
// earliest one as a thread waits for a controller's interrupt, waking once at its time; it is
// told of a report that comes sooner than the one it waits for, so that it waits for that one.
void FinishLocked(libusb_transfer* t, Clock::time_point report_at) {
    Async& a = A();
    a.in_flight.erase(t);
    const bool earliest = a.done.empty() || report_at < a.done.begin()->first;
    a.done.emplace(report_at, t);
    if (earliest) a.wake.notify_all();
}

// Takes the endpoint's next step: begins its next transfer if none is under way, and works the
// current one up to where it waits. Under A().mutex, which is let go during the step.
void AdvanceLocked(EndpointQueue& queue, std::unique_lock<std::mutex>& lock) {
    if (queue.current == nullptr) {
        if (queue.waiting.empty()) return;
        if (queue.quiet_until && Clock::now() < *queue.quiet_until) {
            ScheduleLocked(queue, *queue.quiet_until);
            return;
        }
        queue.quiet_until.reset();
        queue.current = queue.waiting.front().transfer;
        queue.current_start = queue.waiting.front().at;
        queue.waiting.pop_front();
        queue.progress = BulkProgress{};
        queue.progress.bus = queue.current_start;
        queue.cancelled = false;
    }
    libusb_transfer* t = queue.current;
    queue.poked = false;
    lock.unlock();
    Step step = StepTransfer(queue.handle, t, queue.current_start, queue.progress);
    const bool bulk_in = t->type == LIBUSB_TRANSFER_TYPE_BULK && t->endpoint == 0x81;
    std::optional<Clock::time_point> quiet;
    if (step.ended && bulk_in) quiet = NextLatencyLook(queue.handle);
    lock.lock();
    // A cancel ends the transfer where it waits; a packet the chip has sent is the transfer's all
    // the same.
    if (!step.ended && queue.cancelled) step = {true, kCancelled, Clock::now()};
    if (!step.ended) {
        ScheduleLocked(queue, step.at);
        return;
    }
    t->actual_length = queue.progress.done;
    t->status = StatusOf(step.result);
    queue.current = nullptr;
    queue.quiet_until = queue.poked ? std::nullopt : quiet;
    FinishLocked(t, std::max(step.at, Clock::now()));
    A().endpoint_idle.notify_all();
    if (!queue.waiting.empty()) ScheduleLocked(queue, queue.quiet_until.value_or(Clock::now()));
}

// The emulated host controller: one thread for the transfers of every endpoint of every open
// handle, woken only when one of them has something to do, as the hardware acts at its own
// moments without a thread of the program for each endpoint. Its processor time is the
// emulated hardware's.
void RunController() {
    t_emulation_thread = true;
    long long counted = ThreadCpuNs();
    Async& a = A();
    std::unique_lock lock(a.mutex);
    const auto count_cpu = [&counted] {
        const long long cpu = ThreadCpuNs();
        g_emulation_cpu_ns += cpu - counted;
        counted = cpu;
    };
    while (true) {
        if (a.schedule.empty()) {
            count_cpu();
            a.controller_wake.wait(lock);
            continue;
        }
        const auto first = a.schedule.begin();
        // A copy: the entry may be moved or erased while the lock is let go.
        const Clock::time_point next = first->first;
        if (Clock::now() < next) {
            count_cpu();
            a.controller_wake.wait_until(lock, next);
            continue;
        }
        EndpointQueue* queue = first->second;
        a.schedule.erase(first);
        queue->scheduled.reset();
        AdvanceLocked(*queue, lock);
    }
}

// A transfer not yet begun finishes cancelled at once; the one under way ends at its next step.
// Under A().mutex.
void CancelLocked(EndpointQueue& queue, libusb_transfer* t) {
    const auto waiting = std::find_if(queue.waiting.begin(), queue.waiting.end(),
                                      [t](const EndpointQueue::Submitted& w) { return w.transfer == t; });
    if (waiting != queue.waiting.end()) {
        queue.waiting.erase(waiting);
        t->actual_length = 0;
        t->status = LIBUSB_TRANSFER_CANCELLED;
        FinishLocked(t, Clock::now());
        return;
    }
    if (queue.current == t) {
        queue.cancelled = true;
        ScheduleLocked(queue, Clock::now());
    }
}

// Closing a handle with transfers in flight is a fault of the program (libusb would leave the
// kernel writing into freed memory): counted, the transfers cancelled, and the queues ended once
// the controller has let go of them.
void EndQueues(libusb_device_handle* h) {
    std::unique_lock lock(A().mutex);
    for (auto& [key, queue] : h->endpoints) {
        if (queue->current != nullptr || !queue->waiting.empty()) ++A().misuses;
        while (!queue->waiting.empty()) CancelLocked(*queue, queue->waiting.front().transfer);
        if (queue->current != nullptr) CancelLocked(*queue, queue->current);
    }
    A().endpoint_idle.wait(lock, [h] {
        return std::all_of(h->endpoints.begin(), h->endpoints.end(),
                           [](const auto& entry) { return entry.second->current == nullptr; });
    });
    for (auto& [key, queue] : h->endpoints) UnscheduleLocked(*queue);
    h->endpoints.clear();
}

}  // namespace

extern "C" {

int libusb_control_transfer(libusb_device_handle* dev_handle, uint8_t request_type, uint8_t bRequest,
                            uint16_t wValue, uint16_t wIndex, unsigned char* data, uint16_t wLength,
                            unsigned int /*timeout*/) {
    {
        std::lock_guard lock(S().mutex);
        if (Bridge* b = Live(dev_handle->device)) CountTransferLocked(*b, true, 0, true);
    }
    return ControlTransfer(dev_handle, request_type, bRequest, wValue, wIndex, data, wLength);
}

int libusb_get_string_descriptor_ascii(libusb_device_handle* dev_handle, uint8_t desc_index,
                                       unsigned char* data, int length) {
    std::string text;
    Clock::time_point done;
    {
        std::lock_guard lock(S().mutex);
        Bridge* b = Live(dev_handle->device);
        if (b == nullptr) return LIBUSB_ERROR_NO_DEVICE;
        done = NextBoundary(Clock::now(), b->chip.frame_us);
        switch (desc_index) {
            case 1: text = "FTDI"; break;
            case 2:
                if (b->device->TakeDescriptionFailure()) return LIBUSB_ERROR_PIPE;
                text = b->device->config().description;
                break;
            case 3: text = b->device->config().serial; break;
            default: return LIBUSB_ERROR_PIPE;
        }
    }
    std::this_thread::sleep_until(done);
    if (length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    // As libusb does: UTF-16 code units outside ASCII become '?'.
    int n = 0;
    for (std::size_t i = 0; i < text.size() && n < length - 1; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80) continue;  // continuation bytes of one character
        data[n++] = c < 0x80 ? c : '?';
    }
    data[n] = 0;
    return n;
}

int libusb_bulk_transfer(libusb_device_handle* dev_handle, unsigned char endpoint, unsigned char* data,
                         int length, int* actual_length, unsigned int timeout) {
    if (actual_length != nullptr) *actual_length = 0;
    const Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (timeout != 0) deadline = start + std::chrono::milliseconds(timeout);
    {
        std::lock_guard lock(S().mutex);
        if (Bridge* b = Live(dev_handle->device)) CountTransferLocked(*b, false, endpoint, true);
    }
    if (endpoint != 0x02 && endpoint != 0x81) return LIBUSB_ERROR_PIPE;
    return BulkSynchronously(dev_handle, endpoint, data, length, actual_length, start, deadline);
}

struct libusb_transfer* libusb_alloc_transfer(int iso_packets) {
    const std::size_t size = sizeof(libusb_transfer) +
                             sizeof(libusb_iso_packet_descriptor) * static_cast<std::size_t>(std::max(0, iso_packets));
    return static_cast<libusb_transfer*>(std::calloc(1, size));
}

void libusb_free_transfer(struct libusb_transfer* transfer) {
    if (transfer == nullptr) return;
    {
        std::lock_guard lock(A().mutex);
        if (A().in_flight.count(transfer) != 0) {
            ++A().misuses;  // libusb would free memory the kernel still writes into
            return;
        }
    }
    if (transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) std::free(transfer->buffer);
    std::free(transfer);
}

int libusb_submit_transfer(struct libusb_transfer* t) {
    if (t == nullptr || t->dev_handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    libusb_device_handle* h = t->dev_handle;
    {
        std::lock_guard lock(S().mutex);
        Bridge* b = Live(h->device);
        if (b == nullptr && GoneError(h->device) == LIBUSB_ERROR_NO_DEVICE) return LIBUSB_ERROR_NO_DEVICE;
        if (b != nullptr) CountTransferLocked(*b, t->type == LIBUSB_TRANSFER_TYPE_CONTROL, t->endpoint, false);
    }
    if (t->type != LIBUSB_TRANSFER_TYPE_BULK && t->type != LIBUSB_TRANSFER_TYPE_CONTROL) {
        return LIBUSB_ERROR_NOT_SUPPORTED;
    }
    std::lock_guard lock(A().mutex);
    if (A().in_flight.count(t) != 0) return LIBUSB_ERROR_BUSY;
    const int key = t->type == LIBUSB_TRANSFER_TYPE_CONTROL ? 0 : t->endpoint;
    auto& queue = h->endpoints[key];
    if (!queue) {
        queue = std::make_unique<EndpointQueue>();
        queue->handle = h;
        if (!A().controller.joinable()) {
            A().controller = std::thread(RunController);
            pthread_setname_np(A().controller.native_handle(), "usb-emulation");
        }
    }
    const Clock::time_point now = Clock::now();
    queue->waiting.push_back({t, now});
    A().in_flight[t] = queue.get();
    if (t->type == LIBUSB_TRANSFER_TYPE_BULK && (t->endpoint & LIBUSB_ENDPOINT_IN) != 0) {
        int& most = A().most_in_pending[h->device->bridge];
        most = std::max(most, static_cast<int>(queue->waiting.size()) + (queue->current != nullptr ? 1 : 0));
    }
    // A bulk IN endpoint whose chip is quiet is not looked at before it has something to do.
    if (queue->current == nullptr) ScheduleLocked(*queue, queue->quiet_until.value_or(now));
    return LIBUSB_SUCCESS;
}

int libusb_cancel_transfer(struct libusb_transfer* t) {
    std::lock_guard lock(A().mutex);
    const auto found = A().in_flight.find(t);
    if (found == A().in_flight.end()) return LIBUSB_ERROR_NOT_FOUND;
    CancelLocked(*found->second, t);
    return LIBUSB_SUCCESS;
}

int libusb_handle_events_timeout_completed(libusb_context*, struct timeval* tv, int* completed) {
    const auto wait = tv != nullptr ? std::chrono::seconds(tv->tv_sec) + Micros(tv->tv_usec) : Micros(60'000'000);
    const Clock::time_point until = Clock::now() + wait;
    std::vector<libusb_transfer*> reported;
    {
        std::unique_lock lock(A().mutex);
        A().event_threads.insert(std::this_thread::get_id());
        while (true) {
            const Clock::time_point now = Clock::now();
            const bool due = !A().done.empty() && A().done.begin()->first <= now;
            if (due || A().interrupted || (completed != nullptr && *completed != 0) || now >= until) break;
            // Until the earliest report's time (see FinishLocked), an interrupt, or the time-out.
            const Clock::time_point report = A().done.empty() ? until : std::min(until, A().done.begin()->first);
            A().wake.wait_until(lock, report);
        }
        A().interrupted = false;
        const Clock::time_point now = Clock::now();
        while (!A().done.empty() && A().done.begin()->first <= now) {
            reported.push_back(A().done.begin()->second);
            A().done.erase(A().done.begin());
        }
    }
    // As libusb: callbacks run in the thread that handles events, with no lock of the library held.
    for (libusb_transfer* t : reported) {
        // Read before the callback, which may free the transfer.
        const bool failed_out = t->type == LIBUSB_TRANSFER_TYPE_BULK && (t->endpoint & LIBUSB_ENDPOINT_IN) == 0 &&
                                t->status != LIBUSB_TRANSFER_COMPLETED && t->status != LIBUSB_TRANSFER_CANCELLED;
        const int bridge = t->dev_handle->device->bridge;
        if (t->callback != nullptr) t->callback(t);
        if (failed_out) {
            std::lock_guard lock(A().mutex);
            ++A().out_failures_told[bridge];
        }
    }
    return LIBUSB_SUCCESS;
}

int libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv) {
    return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

int libusb_handle_events(libusb_context* ctx) {
    timeval tv{60, 0};
    return libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
}

int libusb_handle_events_completed(libusb_context* ctx, int* completed) {
    timeval tv{60, 0};
    return libusb_handle_events_timeout_completed(ctx, &tv, completed);
}

void libusb_interrupt_event_handler(libusb_context*) {
    std::lock_guard lock(A().mutex);
    A().interrupted = true;
    A().wake.notify_all();
}

}  // extern "C"

// ============================================================================ test control
namespace {

int CounterOf(int bridge, int Bridge::*counter) {
    std::lock_guard lock(S().mutex);
    return S().bridges.at(static_cast<std::size_t>(bridge)).*counter;
}

}  // namespace

extern "C" {

int ffemu_configure(const char* text) {
    {
        std::lock_guard lock(A().mutex);
        A().event_threads.clear();
        A().most_in_pending.clear();
        A().out_failures_told.clear();
    }
    std::lock_guard lock(S().mutex);
    try {
        return ConfigureLocked(json::parse(text), std::filesystem::current_path()) ? 0 : -1;
    } catch (const std::exception& e) {
        S().last_error = e.what();
        return -1;
    }
}

const char* ffemu_last_error(void) { return S().last_error.c_str(); }

int ffemu_live_contexts(void) {
    std::lock_guard lock(S().mutex);
    return S().live_contexts;
}

int ffemu_baud_rate(int bridge) { return CounterOf(bridge, &Bridge::baud_rate_set); }

int ffemu_tty_taken(int bridge) {
    std::lock_guard lock(S().mutex);
    return S().bridges.at(static_cast<std::size_t>(bridge)).tty_taken ? 1 : 0;
}

int ffemu_bridge_count(void) {
    std::lock_guard lock(S().mutex);
    return static_cast<int>(S().bridges.size());
}

void ffemu_plug(int bridge) {
    std::lock_guard lock(S().mutex);
    Bridge& b = S().bridges.at(static_cast<std::size_t>(bridge));
    if (!b.plugged) PlugLocked(b);
    WriteReportLocked();
}

void ffemu_unplug(int bridge) {
    std::lock_guard lock(S().mutex);
    Bridge& b = S().bridges.at(static_cast<std::size_t>(bridge));
    if (!b.plugged) return;
    UnplugLocked(b);
    b.device->Note(DeviceTime(Clock::now()), "unplugged");
    WriteReportLocked();
}

int ffemu_kernel_driver_bound(int bridge) {
    std::lock_guard lock(S().mutex);
    return S().bridges.at(static_cast<std::size_t>(bridge)).kernel_bound ? 1 : 0;
}

int ffemu_claimed(int bridge) {
    std::lock_guard lock(S().mutex);
    return S().bridges.at(static_cast<std::size_t>(bridge)).claimed_by != nullptr ? 1 : 0;
}

int ffemu_latency_ms(int bridge) { return CounterOf(bridge, &Bridge::latency_ms); }

int ffemu_claim_count(int bridge) { return CounterOf(bridge, &Bridge::claims); }

int ffemu_open_count(int bridge) { return CounterOf(bridge, &Bridge::opens); }

int ffemu_set_fault(int bridge, const char* name, int value) {
    std::lock_guard lock(S().mutex);
    if (bridge < 0 || bridge >= static_cast<int>(S().bridges.size())) return -1;
    Bridge& b = S().bridges[static_cast<std::size_t>(bridge)];
    const std::string n = name;
    if (n == "access") {
        b.access_denied = value != 0;
    } else if (n == "busy") {
        b.claimed_elsewhere = value != 0;
    } else if (n == "stall") {
        b.stall = value != 0;
    } else if (n == "open_delay_ms") {
        b.open_delay_ms = value;
    } else if (n == "open_fails_after_claim") {
        b.reset_failures = value;
    } else if (n == "tty_held") {
        b.tty_held = value != 0;
    } else {
        return -1;
    }
    return 0;
}

int ffemu_async_misuses(void) {
    std::lock_guard lock(A().mutex);
    return A().misuses;
}

int ffemu_event_threads(void) {
    std::lock_guard lock(A().mutex);
    return static_cast<int>(A().event_threads.size());
}

int ffemu_most_in_pending(int bridge) {
    std::lock_guard lock(A().mutex);
    const auto found = A().most_in_pending.find(bridge);
    return found == A().most_in_pending.end() ? 0 : found->second;
}

int ffemu_in_pending(int bridge) {
    std::lock_guard lock(A().mutex);
    int pending = 0;
    for (const auto& [t, queue] : A().in_flight) {
        pending += t->type == LIBUSB_TRANSFER_TYPE_BULK && (t->endpoint & LIBUSB_ENDPOINT_IN) != 0 &&
                   t->dev_handle->device->bridge == bridge;
    }
    return pending;
}

int ffemu_out_failures_told(int bridge) {
    std::lock_guard lock(A().mutex);
    const auto found = A().out_failures_told.find(bridge);
    return found == A().out_failures_told.end() ? 0 : found->second;
}

int ffemu_opens_under_way(int bridge) { return CounterOf(bridge, &Bridge::opens_under_way); }

int ffemu_control_transfers(int bridge) { return CounterOf(bridge, &Bridge::control_transfers); }

int ffemu_whole_requests(int bridge) {
    std::lock_guard lock(S().mutex);
    int whole = 0;
    for (const auto& entry : S().bridges.at(static_cast<std::size_t>(bridge)).device->transcript()) {
        whole += entry.direction == '>' && entry.note.find("garbage") == std::string::npos ? 1 : 0;
    }
    return whole;
}

int ffemu_sync_bulk_in(int bridge) { return CounterOf(bridge, &Bridge::sync_bulk_in); }

int ffemu_in_transfers(int bridge) { return CounterOf(bridge, &Bridge::in_transfers); }

size_t ffemu_flash(int bridge, uint8_t* out, size_t capacity) {
    std::lock_guard lock(S().mutex);
    const auto& flash = S().bridges.at(static_cast<std::size_t>(bridge)).device->flash();
    std::copy_n(flash.begin(), std::min(capacity, flash.size()), out);
    return flash.size();
}

}  // extern "C"

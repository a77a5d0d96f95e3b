// The ftdi backend and the real libftdi1 over FTDI bridges emulated at the libusb boundary
// (tests/usb_emulation, docs/hardware.md). This program is linked with the emulated libusb.
#include <gtest/gtest.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/ftdi/ftdi_driver.h"
#include "link/frames.h"
#include "link/usb_link.h"
#include "tests/usb_emulation/usb_emulation.h"

namespace ff {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Two bridges: an FT232R (bridge 0) and an FT232H (bridge 1), both our device.
constexpr const char* kTwoBridges = R"({
  "scenario": {"devices": [
    {"serial": "R-0001", "port": "1-2"},
    {"serial": "H-0002", "port": "1-3.1"}
  ]},
  "bridges": [{"chip": "FT232R"}, {"chip": "FT232H"}]
})";

void Configure(const std::string& json) {
    ASSERT_EQ(ffemu_configure(json.c_str()), 0) << ffemu_last_error();
}

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// Sends the loader version request and reads the answer through the link, as device code does.
bool AsksLoaderVersion(UsbLink& link) {
    const auto request = InformationRequest(cmdLoaderVersion);
    if (!link.SendPacket(request.data(), static_cast<std::uint32_t>(request.size()))) return false;
    std::vector<std::uint8_t> reply(1024);
    const int n = link.ReceiveReply(reply.data(), 1024, kLoaderVersionTimeoutMs);
    return IsInformationReplyAccepted(reply, n);
}

// Polls `condition` until it holds or 5 s have passed (a bound for a busy machine, never
// reached when the code works); answers whether it held.
template <typename Condition>
bool Eventually(Condition condition) {
    const auto until = Steady::now() + 5s;
    while (!condition()) {
        if (Steady::now() >= until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// True while thread `tid` of this process sleeps in the kernel (state S or D): a thread that has
// entered a blocking call and waits in it, not one that runs or is merely not scheduled.
bool Asleep(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto name_end = text.rfind(')');  // the thread's name may hold spaces and parentheses
    if (name_end == std::string::npos || name_end + 2 >= text.size()) return false;
    const char state = text[name_end + 2];
    return state == 'S' || state == 'D';
}

// Reads through `driver` on this thread and unplugs bridge 0 from another once the read is under
// way: this thread asleep inside the read, with its transfer on the bus waiting for the device's
// late answer. `unplugged_during_read` tells whether it got there.
DriverStatus ReadWhileUnplugged(FtdiDriver& driver, DriverHandle handle, bool& unplugged_during_read) {
    const pid_t reader = gettid();
    std::atomic<bool> reading{false};
    std::atomic<bool> under_way{false};
    std::thread unplug([&] {
        under_way = Eventually([&] { return reading && Asleep(reader) && ffemu_in_pending(0) > 0; });
        ffemu_unplug(0);
    });
    std::vector<std::uint8_t> reply(kHeaderSize);
    std::uint32_t read = 0;
    reading = true;
    const DriverStatus status = driver.Read(handle, reply, read);
    unplug.join();
    unplugged_during_read = under_way;
    return status;
}

class FtdiEmulation : public ::testing::Test {
protected:
    void SetUp() override { unsetenv(kFtdiLatencyVariable); }
    void TearDown() override {
        unsetenv(kFtdiLatencyVariable);
        // No handle was closed, nor transfer freed, under a transfer still in flight.
        EXPECT_EQ(ffemu_async_misuses(), 0);
    }
};

TEST_F(FtdiEmulation, ListsBothChipsWithTheirStringsAndPortsWithoutClaimingOrUnbinding) {
    Configure(kTwoBridges);
    FtdiDriver driver;
    std::uint32_t count = 0;
    ASSERT_EQ(driver.CountDevices(count), DriverStatus::Ok);
    ASSERT_EQ(count, 2u);
    std::string text;
    ASSERT_EQ(driver.Description(0, text), DriverStatus::Ok);
    EXPECT_EQ(text, "Mileframe");
    ASSERT_EQ(driver.SerialNumber(0, text), DriverStatus::Ok);
    EXPECT_EQ(text, "R-0001");
    ASSERT_EQ(driver.SerialNumber(1, text), DriverStatus::Ok);
    EXPECT_EQ(text, "H-0002");
    ASSERT_EQ(driver.PortPath(0, text), DriverStatus::Ok);
    EXPECT_EQ(text, "1-2");
    ASSERT_EQ(driver.PortPath(1, text), DriverStatus::Ok);
    EXPECT_EQ(text, "1-3.1");
    EXPECT_EQ(driver.Description(2, text), DriverStatus::DeviceNotFound);
    for (int b = 0; b < 2; ++b) {
        EXPECT_EQ(ffemu_claim_count(b), 0) << b;
        EXPECT_EQ(ffemu_kernel_driver_bound(b), 1) << b;
    }
}

TEST_F(FtdiEmulation, OpenUnbindsOnlyThatBridgeSetsTheLatencyAndBindsAgainOnClose) {
    Configure(kTwoBridges);
    FtdiDriver driver;
    DriverHandle handle = kNoHandle;
    ASSERT_EQ(driver.OpenBySerial("H-0002", handle), DriverStatus::Ok);
    EXPECT_EQ(ffemu_kernel_driver_bound(1), 0);
    EXPECT_EQ(ffemu_claimed(1), 1);
    EXPECT_EQ(ffemu_latency_ms(1), kFtdiLatencyMs);
    EXPECT_EQ(ffemu_kernel_driver_bound(0), 1);  // read for its serial number only
    EXPECT_EQ(ffemu_claim_count(0), 0);
    std::string description, serial;
    ASSERT_EQ(driver.DeviceInfo(handle, description, serial), DriverStatus::Ok);
    EXPECT_EQ(serial, "H-0002");
    ASSERT_EQ(driver.Close(handle), DriverStatus::Ok);
    EXPECT_EQ(ffemu_kernel_driver_bound(1), 1);
    EXPECT_EQ(ffemu_claimed(1), 0);
    EXPECT_EQ(driver.Close(handle), DriverStatus::InvalidHandle);
}

TEST_F(FtdiEmulation, OpensByPortPathAndLatencyFromTheEnvironment) {
    Configure(kTwoBridges);
    setenv(kFtdiLatencyVariable, "16", 1);
    FtdiDriver driver;
    DriverHandle handle = kNoHandle;
    EXPECT_EQ(driver.OpenByPortPath("1-9", handle), DriverStatus::DeviceNotFound);
    ASSERT_EQ(driver.OpenByPortPath("1-2", handle), DriverStatus::Ok);
    EXPECT_EQ(ffemu_latency_ms(0), 16);
    EXPECT_EQ(driver.Close(handle), DriverStatus::Ok);
}

TEST_F(FtdiEmulation, ExchangesWithTheLoaderOnBothChips) {
    Configure(kTwoBridges);
    FtdiDriver driver;
    for (const char* serial : {"R-0001", "H-0002"}) {
        UsbLink link(driver, SystemClock());
        link.ChooseDevice({0, serial, std::nullopt});
        ASSERT_TRUE(link.OpenDevice()) << StatusText(link.LastOpenStatus());
        EXPECT_TRUE(AsksLoaderVersion(link)) << serial;
        EXPECT_TRUE(AsksLoaderVersion(link)) << serial;
        link.CloseDevice();
    }
    EXPECT_EQ(ffemu_kernel_driver_bound(0), 1);
    EXPECT_EQ(ffemu_kernel_driver_bound(1), 1);
}

TEST_F(FtdiEmulation, ReadWaitsForTheRequestedCountUpToTheReadTimeout) {
    // The answer comes 40 ms after the request; the chip sends status-only packets meanwhile.
    Configure(R"({"scenario": {"devices": [{"timing": {"reply_delay_ms": 40}}]}})");
    FtdiDriver driver;
    DriverHandle handle = kNoHandle;
    ASSERT_EQ(driver.OpenByIndex(0, handle), DriverStatus::Ok);
    ASSERT_EQ(driver.SetTimeouts(handle, 500, 500), DriverStatus::Ok);
    const auto request = InformationRequest(cmdLoaderVersion);
    std::uint32_t written = 0;
    ASSERT_EQ(driver.Write(handle, request, written), DriverStatus::Ok);
    ASSERT_EQ(written, request.size());
    std::vector<std::uint8_t> reply(kHeaderSize);
    std::uint32_t read = 0;
    ASSERT_EQ(driver.Read(handle, reply, read), DriverStatus::Ok);
    EXPECT_EQ(read, kHeaderSize);

    // Nothing more comes: the read ends at its time-out with what there is.
    ASSERT_EQ(driver.SetTimeouts(handle, 60, 500), DriverStatus::Ok);
    std::vector<std::uint8_t> more(4096);
    const auto start = Steady::now();
    ASSERT_EQ(driver.Read(handle, more, read), DriverStatus::Ok);
    const double waited = Seconds(Steady::now() - start);
    EXPECT_GE(waited, 0.055);
    EXPECT_LT(waited, 0.5);
    EXPECT_EQ(driver.Close(handle), DriverStatus::Ok);
}

TEST_F(FtdiEmulation, QueueStatusLosesNoByteWhenAPollTimesOutPartWay) {
    // With the chip's 16 ms latency, a long answer's full packets come at once and its tail only
    // when the timer runs out: polls that time out in between have received part of it.
    setenv(kFtdiLatencyVariable, "16", 1);
    Configure(R"({"scenario": {"devices": [{"faults": [
        {"command": 5, "nth": 2, "action": "long_reply", "length": 150}]}]}})");
    FtdiDriver driver(3'000'000);  // the answer is on the line for 0.6 ms
    UsbLink link(driver, SystemClock());
    ASSERT_TRUE(link.OpenDevice());
    link.CloseDevice();
    DriverHandle handle = kNoHandle;
    ASSERT_EQ(driver.OpenByIndex(0, handle), DriverStatus::Ok);
    ASSERT_EQ(driver.SetTimeouts(handle, 500, 500), DriverStatus::Ok);
    auto exchange = [&](std::size_t& total) {
        const auto request = InformationRequest(cmdLoaderVersion);
        std::uint32_t written = 0;
        ASSERT_EQ(driver.Write(handle, request, written), DriverStatus::Ok);
        total = 0;
        const auto until = Steady::now() + 150ms;
        while (Steady::now() < until) {
            std::uint32_t queued = 0;
            ASSERT_EQ(driver.QueueStatus(handle, queued), DriverStatus::Ok);
            if (queued == 0) continue;
            std::vector<std::uint8_t> bytes(queued);
            std::uint32_t read = 0;
            ASSERT_EQ(driver.Read(handle, bytes, read), DriverStatus::Ok);
            total += read;
        }
    };
    std::size_t plain = 0, long_reply = 0;
    exchange(plain);
    exchange(long_reply);
    EXPECT_GT(plain, 0u);
    EXPECT_EQ(long_reply, plain + 150);
    EXPECT_EQ(driver.Close(handle), DriverStatus::Ok);
}

// Below the backend, whose reads are long enough to end only with a short packet: a submitted
// read of one packet, waiting already, and a request sent meanwhile. `seconds`: from the request
// sent to the read's end.
void MeasureOnePacketRead(double& seconds) {
    Configure(R"({"scenario": {"devices": [{"faults": [
        {"command": 5, "action": "long_reply", "length": 150}]}]}})");
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), LIBUSB_SUCCESS);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
    libusb_device_handle* h = nullptr;
    ASSERT_EQ(libusb_open(list[0], &h), LIBUSB_SUCCESS);
    libusb_free_device_list(list, 1);
    ASSERT_EQ(libusb_set_auto_detach_kernel_driver(h, 1), LIBUSB_SUCCESS);
    ASSERT_EQ(libusb_claim_interface(h, 0), LIBUSB_SUCCESS);
    constexpr std::uint8_t kVendorOut = 0x40, kSetLatencyTimer = 0x09, kSetBaudRate = 0x03;
    ASSERT_EQ(libusb_control_transfer(h, kVendorOut, kSetLatencyTimer, 255, 1, nullptr, 0, 1000), 0);
    ASSERT_EQ(libusb_control_transfer(h, kVendorOut, kSetBaudRate, 0, 0, nullptr, 0, 1000), 0);  // 3 Mbaud

    // The callback runs here, in the event handling below.
    struct Read {
        bool done = false;
        Steady::time_point at;
    };
    unsigned char buffer[64];
    libusb_transfer* t = libusb_alloc_transfer(0);
    ASSERT_NE(t, nullptr);
    const auto submit_and_wait = [&] {
        Read read;
        libusb_fill_bulk_transfer(t, h, 0x81, buffer, sizeof buffer, [](libusb_transfer* done) {
            auto* r = static_cast<Read*>(done->user_data);
            r->at = Steady::now();
            r->done = true;
        }, &read, 2000);
        EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_SUCCESS);
        while (!read.done) {
            timeval tv{0, 100'000};
            libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        }
        return read.at;
    };
    // The status packet the new latency timer sends first; from then on the chip waits 255 ms.
    submit_and_wait();
    ASSERT_EQ(t->actual_length, 2);

    // The request goes in while the read is under way, between two of the times the emulation
    // would look at the chip on its own (every 20 ms, for an unplug).
    Steady::time_point sent_at;
    std::thread request([h, &sent_at] {
        std::this_thread::sleep_for(22ms);
        const auto bytes = InformationRequest(cmdLoaderVersion);
        std::vector<unsigned char> copy(bytes.begin(), bytes.end());
        int sent = 0;
        EXPECT_EQ(libusb_bulk_transfer(h, 0x02, copy.data(), static_cast<int>(copy.size()), &sent, 1000),
                  LIBUSB_SUCCESS);
        sent_at = Steady::now();
    });
    const Steady::time_point ended = submit_and_wait();
    request.join();
    EXPECT_EQ(t->status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(t->actual_length, 64);
    seconds = Seconds(ended - sent_at);

    libusb_free_transfer(t);
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(ctx);
}

// The read ends as soon as the chip holds a full packet of the answer (the device answers 1 ms
// after the request), not at the chip's latency tick (here its longest, 255 ms) nor at the next
// time the emulation looks at the chip on its own (18 ms after the request). On a busy machine
// the emulated controller's and the event handling's wake-ups can come late, which only ever
// adds time: the best of a few runs shows what the emulation does, where a single run on a busy
// machine may not (the bound stays as tight as the wrong endings need).
TEST_F(FtdiEmulation, ASubmittedOnePacketReadEndsWhenTheChipHoldsAFullPacket) {
    double best = 1e9;
    for (int run = 0; run < 5 && best >= 0.008; ++run) {
        double seconds = 1e9;
        MeasureOnePacketRead(seconds);
        if (HasFatalFailure()) return;
        best = std::min(best, seconds);
    }
    EXPECT_LT(best, 0.008);
}

TEST_F(FtdiEmulation, PermissionIsReportedAndNothingIsClaimed) {
    Configure(R"({"scenario": {"devices": [{"open_error": "permission"}]}})");
    FtdiDriver driver;
    std::uint32_t count = 0;
    ASSERT_EQ(driver.CountDevices(count), DriverStatus::Ok);
    ASSERT_EQ(count, 1u);
    std::string text;
    EXPECT_EQ(driver.Description(0, text), DriverStatus::PermissionDenied);
    DriverHandle handle = kNoHandle;
    EXPECT_EQ(driver.OpenByIndex(0, handle), DriverStatus::PermissionDenied);
    EXPECT_EQ(driver.OpenBySerial("1000001", handle), DriverStatus::PermissionDenied);
    EXPECT_EQ(ffemu_kernel_driver_bound(0), 1);
}

TEST_F(FtdiEmulation, AnInterfaceClaimedElsewhereIsBusyAndKeepsItsState) {
    Configure(R"({"scenario": {"devices": [{}]}, "bridges": [{"busy": true}]})");
    FtdiDriver driver;
    DriverHandle handle = kNoHandle;
    EXPECT_EQ(driver.OpenByIndex(0, handle), DriverStatus::DeviceBusy);
    EXPECT_EQ(ffemu_kernel_driver_bound(0), 1);
    EXPECT_EQ(ffemu_claimed(0), 0);
}

TEST_F(FtdiEmulation, AnUnplugDuringATransferReadsAsGoneAtOnce) {
    // The answer would come only after 5 s; the bridge is unplugged while the read waits for it.
    Configure(R"({"scenario": {"devices": [{"timing": {"reply_delay_ms": 5000}}]}})");
    FtdiDriver driver;
    DriverHandle handle = kNoHandle;
    ASSERT_EQ(driver.OpenByIndex(0, handle), DriverStatus::Ok);
    ASSERT_EQ(driver.SetTimeouts(handle, 2000, 2000), DriverStatus::Ok);
    const auto request = InformationRequest(cmdLoaderVersion);
    std::uint32_t written = 0;
    ASSERT_EQ(driver.Write(handle, request, written), DriverStatus::Ok);
    bool during_read = false;
    const auto start = Steady::now();
    EXPECT_EQ(ReadWhileUnplugged(driver, handle, during_read), DriverStatus::DeviceNotFound);
    EXPECT_TRUE(during_read) << "the read was never seen waiting for the answer";
    // Well before the 2 s read time-out.
    EXPECT_LT(Seconds(Steady::now() - start), 1.0);
    EXPECT_EQ(driver.Write(handle, request, written), DriverStatus::DeviceNotFound);
    std::uint32_t queued = 0;
    EXPECT_EQ(driver.QueueStatus(handle, queued), DriverStatus::DeviceNotFound);
    EXPECT_EQ(driver.Purge(handle, kPurgeRx | kPurgeTx), DriverStatus::DeviceNotFound);
    EXPECT_EQ(driver.Reset(handle), DriverStatus::DeviceNotFound);
    std::string a, b;
    EXPECT_EQ(driver.DeviceInfo(handle, a, b), DriverStatus::DeviceNotFound);
    EXPECT_EQ(driver.Close(handle), DriverStatus::Ok);
    std::uint32_t count = 1;
    ASSERT_EQ(driver.CountDevices(count), DriverStatus::Ok);
    EXPECT_EQ(count, 0u);

    // Plugged again: a new device with its kernel driver bound, which opens as before.
    ffemu_plug(0);
    EXPECT_EQ(ffemu_kernel_driver_bound(0), 1);
    ASSERT_EQ(driver.OpenBySerial("1000001", handle), DriverStatus::Ok);
    EXPECT_EQ(driver.Close(handle), DriverStatus::Ok);
}

TEST_F(FtdiEmulation, AStalledBridgeTimesOutInsteadOfHanging) {
    Configure(R"({"scenario": {"devices": [{}]}})");
    FtdiDriver driver;
    DriverHandle handle = kNoHandle;
    ASSERT_EQ(driver.OpenByIndex(0, handle), DriverStatus::Ok);
    ASSERT_EQ(driver.SetTimeouts(handle, 100, 100), DriverStatus::Ok);
    ASSERT_EQ(ffemu_set_fault(0, "stall", 1), 0);
    const auto request = InformationRequest(cmdLoaderVersion);
    std::uint32_t written = 0;
    const auto start = Steady::now();
    EXPECT_EQ(driver.Write(handle, request, written), DriverStatus::IoError);
    EXPECT_EQ(written, 0u);
    std::vector<std::uint8_t> reply(kHeaderSize);
    std::uint32_t read = 0;
    EXPECT_EQ(driver.Read(handle, reply, read), DriverStatus::Ok);
    EXPECT_EQ(read, 0u);
    EXPECT_LT(Seconds(Steady::now() - start), 1.0);
    ASSERT_EQ(ffemu_set_fault(0, "stall", 0), 0);
    EXPECT_EQ(driver.Close(handle), DriverStatus::Ok);
    EXPECT_EQ(ffemu_kernel_driver_bound(0), 1);
}

TEST_F(FtdiEmulation, OneBridgesSlowOpenDoesNotStallAnothersExchanges) {
    Configure(kTwoBridges);
    FtdiDriver driver;
    UsbLink fast(driver, SystemClock());
    fast.ChooseDevice({0, "H-0002", std::nullopt});
    ASSERT_TRUE(fast.OpenDevice());
    // From now on opening bridge 0 takes 1 s, far longer than the exchange below needs.
    ASSERT_EQ(ffemu_set_fault(0, "open_delay_ms", 1000), 0);
    std::atomic<bool> opened{false};
    std::thread slow([&] {
        UsbLink link(driver, SystemClock());
        link.ChooseDevice({0, "R-0001", std::nullopt});
        opened = link.OpenDevice();
        link.CloseDevice();
    });
    ASSERT_TRUE(Eventually([] { return ffemu_opens_under_way(0) == 1; })) << "the slow open never began";
    std::uint32_t count = 0;
    EXPECT_EQ(driver.CountDevices(count), DriverStatus::Ok);
    EXPECT_TRUE(AsksLoaderVersion(fast));
    // Both were done while the slow open was still under way: neither waited for it.
    EXPECT_EQ(ffemu_opens_under_way(0), 1);
    slow.join();
    EXPECT_TRUE(opened);
    fast.CloseDevice();
}

// How each way an open can fail reaches the caller, shown on the bridge: the library's own
// results (libusb's and libftdi's) are the backend's to translate, and what it makes of them is
// what the user is told (the permission hint, "busy", "not found"). Nothing stays claimed or
// unbound after any of them.
struct OpenFailure {
    const char* name;
    const char* setup;
    bool unplug_after_listing;
    DriverStatus expected;
};

class FtdiOpenFailures : public FtdiEmulation, public testing::WithParamInterface<OpenFailure> {};

TEST_P(FtdiOpenFailures, AreToldByTheirStatus) {
    const OpenFailure& row = GetParam();
    Configure(row.setup);
    FtdiDriver driver;
    std::uint32_t count = 0;
    ASSERT_EQ(driver.CountDevices(count), DriverStatus::Ok);
    ASSERT_EQ(count, 1u);
    if (row.unplug_after_listing) ffemu_unplug(0);
    DriverHandle handle = kNoHandle;
    const DriverStatus status = driver.OpenByIndex(0, handle);
    EXPECT_EQ(status, row.expected) << StatusText(status) << ", expected " << StatusText(row.expected);
    if (!row.unplug_after_listing) {
        EXPECT_EQ(ffemu_claimed(0), 0);
        EXPECT_EQ(ffemu_kernel_driver_bound(0), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FtdiOpenFailures,
    testing::Values(
        // libusb_open refused for want of access.
        OpenFailure{"NoPermission", R"({"scenario": {"devices": [{"open_error": "permission"}]}})", false,
                    DriverStatus::PermissionDenied},
        // The interface is claimed by another program.
        OpenFailure{"ClaimedElsewhere", R"({"scenario": {"devices": [{}]}, "bridges": [{"busy": true}]})", false,
                    DriverStatus::DeviceBusy},
        // libusb_open failed on the bus.
        OpenFailure{"OpenFailsOnTheBus", R"({"scenario": {"devices": [{"open_error": "io"}]}})", false,
                    DriverStatus::IoError},
        // The chip's reset after the claim failed.
        OpenFailure{"FailsAfterTheClaim",
                    R"({"scenario": {"devices": [{}]}, "bridges": [{"open_fails_after_claim": 1}]})", false,
                    DriverStatus::IoError},
        // Unplugged between the listing and the open.
        OpenFailure{"GoneSinceTheListing", R"({"scenario": {"devices": [{}]}})", true,
                    DriverStatus::DeviceNotFound}),
    [](const auto& row) { return std::string(row.param.name); });

// --- The wire as it is: line speed, the latency timer, the chip's transmit buffer.

// Writes the loader version request and polls the queue for 100 ms; answers in how many pieces
// the answer came, its size, and the longest time between two polls.
struct Pieces {
    std::uint32_t count = 0;
    std::uint32_t whole = 0;
    Steady::duration longest_gap{};
};

Pieces FirstPieceAndWhole(FtdiDriver& driver, DriverHandle handle) {
    const auto request = InformationRequest(cmdLoaderVersion);
    std::uint32_t written = 0;
    EXPECT_EQ(driver.Write(handle, request, written), DriverStatus::Ok);
    Pieces pieces;
    const auto until = Steady::now() + 100ms;
    auto last_poll = Steady::now();
    while (Steady::now() < until) {
        std::uint32_t queued = 0;
        EXPECT_EQ(driver.QueueStatus(handle, queued), DriverStatus::Ok);
        pieces.longest_gap = std::max(pieces.longest_gap, Steady::now() - last_poll);
        last_poll = Steady::now();
        if (queued == 0) continue;
        std::vector<std::uint8_t> bytes(queued);
        std::uint32_t read = 0;
        EXPECT_EQ(driver.Read(handle, bytes, read), DriverStatus::Ok);
        pieces.count += read != 0 ? 1 : 0;
        pieces.whole += read;
    }
    return pieces;
}

TEST_F(FtdiEmulation, ASlowLineWithAShortLatencyTimerCutsTheAnswerIntoPackets) {
    // The loader version answer with 150 bytes more: 173 bytes take 15 ms on a 115200 baud line,
    // and the 1 ms latency timer sends what has arrived each time it runs out. At 3 Mbaud the
    // same answer is in the chip within 0.6 ms. Either way every byte arrives.
    for (const long baud : {115200L, 3000000L}) {
        Configure(R"({"scenario": {"devices": [{"faults": [{"command": 5, "action": "long_reply", "length": 150}]}]},
                      "bridges": [{"line_baud": )" + std::to_string(baud) + "}]}");
        FtdiDriver driver;
        DriverHandle handle = kNoHandle;
        ASSERT_EQ(driver.OpenByIndex(0, handle), DriverStatus::Ok);
        const Pieces pieces = FirstPieceAndWhole(driver, handle);
        EXPECT_EQ(pieces.whole, 173u) << baud;
        // The chip hands over what it has at every latency tick: the 15 ms answer comes in
        // pieces (not judged on a machine so starved that this thread looked only now and then).
        if (baud == 115200 && pieces.longest_gap < 5ms) {
            EXPECT_GE(pieces.count, 2u) << baud;
        }
        EXPECT_EQ(driver.Close(handle), DriverStatus::Ok);
    }
}

TEST_F(FtdiEmulation, TheLineRunsAtTheRateTheHostSetAndTheTransmitBufferHoldsASendBack) {
    // 526 bytes take 45.7 ms on a 115200 baud line; the FT232R takes 128 of them into its buffer
    // at once and refuses further packets until there is room. The line runs at what the backend
    // set, unless the set-up gives it a speed of its own.
    struct Case {
        const char* setup_line;
        int host_baud;
        double at_least_s;
        double below_s;
    };
    for (const Case& c : {Case{"", 115200, (526 - 128) * 10.0 / 115200 - 0.001, 0.2},
                          Case{R"(, "line_baud": 3000000)", 9600, 0, (526 - 128) * 10.0 / 9600 / 4}}) {
        SCOPED_TRACE(c.host_baud);
        Configure(std::string(R"({"scenario": {"devices": [{}]}, "bridges": [{"chip": "FT232R")") + c.setup_line + "}]}");
        FtdiDriver driver(c.host_baud);
        DriverHandle handle = kNoHandle;
        ASSERT_EQ(driver.OpenByIndex(0, handle), DriverStatus::Ok);
        std::vector<std::uint8_t> bytes(526, 0xFF);  // garbage to the device: no answer
        std::uint32_t written = 0;
        const auto start = Steady::now();
        ASSERT_EQ(driver.Write(handle, bytes, written), DriverStatus::Ok);
        EXPECT_EQ(written, 526u);
        const double took = Seconds(Steady::now() - start);
        EXPECT_GE(took, c.at_least_s);
        EXPECT_LT(took, c.below_s);
        EXPECT_EQ(driver.Close(handle), DriverStatus::Ok);
    }
}

// The rates the chips make of the divisors libftdi sends for a request, as their tables give
// them: FT232R fractions of an eighth with the fraction's high bit in wIndex, the FT232H's
// 12 MHz clock and its bits in wIndex's high byte.
TEST_F(FtdiEmulation, TheBaudRateIsDecodedAsEachChipDecodesItsDivisor) {
    struct Case {
        int bridge;
        int asked;
        int chip_runs_at;
    };
    const Case cases[] = {
        {0, 300, 300},         {0, 9600, 9600},       {0, 14400, 14397},     {0, 115200, 115385},
        {0, 1500000, 1500000}, {0, 2000000, 2000000}, {0, 3000000, 3000000}, {1, 300, 300},
        {1, 14400, 14399},     {1, 57600, 57588},     {1, 921600, 923077},   {1, 12000000, 12000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.bridge == 0 ? "FT232R " : "FT232H ") << c.asked);
        Configure(kTwoBridges);
        FtdiDriver driver(c.asked);
        DriverHandle handle = kNoHandle;
        ASSERT_EQ(driver.OpenByIndex(static_cast<std::uint32_t>(c.bridge), handle), DriverStatus::Ok);
        EXPECT_EQ(ffemu_baud_rate(c.bridge), c.chip_runs_at);
        EXPECT_EQ(driver.Close(handle), DriverStatus::Ok);
    }
}

// --- The asynchronous path: the bus is asked only for what a send needs.

TEST_F(FtdiEmulation, ExchangesKeepOneReadPendingAndLookingAtTheQueueTouchesNoUsb) {
    Configure(kTwoBridges);
    FtdiDriver driver;
    UsbLink link(driver, SystemClock());
    link.ChooseDevice({0, "R-0001", std::nullopt});
    ASSERT_TRUE(link.OpenDevice());
    const int controls_after_open = ffemu_control_transfers(0);
    constexpr int kExchanges = 3;
    for (int i = 0; i < kExchanges; ++i) ASSERT_TRUE(AsksLoaderVersion(link)) << i;
    // The purges and nothing else: both of the chip's buffers before the first send, then only
    // the one towards the host, since the line has carried each request by the time its answer
    // is in; no control transfer to ask how much is queued, and no synchronous read at all.
    EXPECT_EQ(ffemu_control_transfers(0) - controls_after_open, kExchanges + 1);
    EXPECT_EQ(ffemu_sync_bulk_in(0), 0);
    EXPECT_EQ(ffemu_most_in_pending(0), 1);

    // Asking for the queue is a count, however often.
    DriverHandle handle = kNoHandle;
    ASSERT_EQ(driver.OpenBySerial("H-0002", handle), DriverStatus::Ok);
    const int controls = ffemu_control_transfers(1);
    for (int i = 0; i < 1000; ++i) {
        std::uint32_t queued = 0;
        ASSERT_EQ(driver.QueueStatus(handle, queued), DriverStatus::Ok);
    }
    EXPECT_EQ(ffemu_control_transfers(1), controls);
    EXPECT_EQ(ffemu_sync_bulk_in(1), 0);
    EXPECT_EQ(driver.Close(handle), DriverStatus::Ok);
    link.CloseDevice();
}

TEST_F(FtdiEmulation, ThePurgeTowardsTheLineIsLeftOutOnlyWhenItWouldDiscardNothing) {
    // The device answers 1 ms after the request; at 3 Mbaud the 14 bytes have long left by then.
    Configure(R"({"scenario": {"devices": [{"timing": {"reply_delay_ms": 1}}]}, "bridges": [{"line_baud": 3000000}]})");
    FtdiDriver driver(3'000'000);
    UsbLink link(driver, SystemClock());
    link.ChooseDevice({0, std::nullopt, std::nullopt});
    ASSERT_TRUE(link.OpenDevice());
    std::vector<int> purges;
    for (int i = 0; i < 3; ++i) {
        const int before = ffemu_control_transfers(0);
        ASSERT_TRUE(AsksLoaderVersion(link)) << i;
        purges.push_back(ffemu_control_transfers(0) - before);
    }
    // Nothing is known of the chip's buffer after the open; after an exchange only the buffer
    // towards the host may hold something.
    EXPECT_EQ(purges, (std::vector<int>{2, 1, 1}));
    link.CloseDevice();
}

TEST_F(FtdiEmulation, FromTheSecondAnswerOfAKindTheReadIsAskedForWhenTheAnswerIsDue) {
    // The device answers 20 ms after the request. With the read always pending the chip ends it
    // at every tick of its 1 ms latency timer while the answer is awaited; once the backend has
    // seen how long such an answer takes, it asks for it when it is due, and the chip hands it
    // over without the ticks in between. Asked too early or too late, it still comes.
    Configure(R"({"scenario": {"devices": [{"timing": {"reply_delay_ms": 20}}]}})");
    FtdiDriver driver(3'000'000);
    UsbLink link(driver, SystemClock());
    ASSERT_TRUE(link.OpenDevice());
    std::vector<int> transfers;
    std::vector<double> took;
    for (int i = 0; i < 8; ++i) {
        const int before = ffemu_in_transfers(0);
        const auto start = Steady::now();
        ASSERT_TRUE(AsksLoaderVersion(link)) << i;
        took.push_back(Seconds(Steady::now() - start));
        transfers.push_back(ffemu_in_transfers(0) - before);
    }
    link.CloseDevice();
    SCOPED_TRACE(testing::PrintToString(transfers));
    EXPECT_GE(transfers[0], 15);  // a packet a tick for the first
    for (std::size_t i = 2; i < transfers.size(); ++i) {
        EXPECT_LE(transfers[i], 4) << i;
        // No slower than a read always pending (the machine may add its own delays).
        EXPECT_LT(took[i], took[0] + 0.005) << i;
    }
}

TEST_F(FtdiEmulation, OneThreadHandlesTheEventsOfEveryBridge) {
    Configure(kTwoBridges);
    FtdiDriver driver;
    std::vector<std::thread> writers;
    std::atomic<int> answered{0};
    for (const char* serial : {"R-0001", "H-0002"}) {
        writers.emplace_back([&driver, &answered, serial] {
            UsbLink link(driver, SystemClock());
            link.ChooseDevice({0, serial, std::nullopt});
            if (!link.OpenDevice()) return;
            for (int i = 0; i < 5; ++i) answered += AsksLoaderVersion(link) ? 1 : 0;
            link.CloseDevice();
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(answered, 10);
    EXPECT_EQ(ffemu_event_threads(), 1);
}

TEST_F(FtdiEmulation, APieceThatFailsOnTheBusIsToldByTheNextCall) {
    Configure(R"({"scenario": {"devices": [{}]}})");
    FtdiDriver driver;
    DriverHandle handle = kNoHandle;
    ASSERT_EQ(driver.OpenByIndex(0, handle), DriverStatus::Ok);
    ASSERT_EQ(driver.SetTimeouts(handle, 100, 100), DriverStatus::Ok);
    ASSERT_EQ(driver.Purge(handle, kPurgeRx | kPurgeTx), DriverStatus::Ok);
    ASSERT_EQ(ffemu_set_fault(0, "stall", 1), 0);
    const auto request = InformationRequest(cmdLoaderVersion);
    std::uint32_t written = 0;
    // Handed over at once; the chip refuses it until the piece's time-out ends it.
    ASSERT_EQ(driver.WritePiece(handle, request, written, true), DriverStatus::Ok);
    EXPECT_EQ(written, request.size());
    ASSERT_TRUE(Eventually([] { return ffemu_out_failures_told(0) == 1; })) << "the piece never failed";
    std::uint32_t queued = 0;
    EXPECT_EQ(driver.QueueStatus(handle, queued), DriverStatus::IoError);
    // Told once: the bridge itself is still there.
    ASSERT_EQ(ffemu_set_fault(0, "stall", 0), 0);
    EXPECT_EQ(driver.QueueStatus(handle, queued), DriverStatus::Ok);
    // The line would have carried the 14 bytes long ago, but part of the failed piece may still
    // be in the chip: both buffers are purged.
    const int controls = ffemu_control_transfers(0);
    ASSERT_EQ(driver.Purge(handle, kPurgeRx | kPurgeTx), DriverStatus::Ok);
    EXPECT_EQ(ffemu_control_transfers(0) - controls, 2);
    EXPECT_EQ(driver.Close(handle), DriverStatus::Ok);
    EXPECT_EQ(ffemu_kernel_driver_bound(0), 1);
}

// --- Faults of the backend, each shown through the emulation; after each one every bridge that
// was opened has its kernel driver bound again.

TEST_F(FtdiEmulation, AnOpenThatFailsAfterTheClaimBindsTheKernelDriverAgain) {
    Configure(R"({"scenario": {"devices": [{}]}, "bridges": [{"open_fails_after_claim": 1}]})");
    FtdiDriver driver;
    DriverHandle handle = kNoHandle;
    EXPECT_EQ(driver.OpenByIndex(0, handle), DriverStatus::IoError);
    EXPECT_EQ(ffemu_claimed(0), 0);
    EXPECT_EQ(ffemu_kernel_driver_bound(0), 1);
    ASSERT_EQ(driver.OpenByIndex(0, handle), DriverStatus::Ok);  // the fault was once
    EXPECT_EQ(driver.Close(handle), DriverStatus::Ok);
    EXPECT_EQ(ffemu_kernel_driver_bound(0), 1);
}

TEST_F(FtdiEmulation, AnUnplugFirstSeenAsAnIoOrPipeErrorReadsAsGone) {
    for (const char* error : {"io", "pipe"}) {
        SCOPED_TRACE(error);
        Configure(std::string(R"({"scenario": {"devices": [{"timing": {"reply_delay_ms": 5000}}]},
                                  "bridges": [{"unplug_error": ")") + error + R"(", "unplug_error_ms": 60}]})");
        FtdiDriver driver;
        DriverHandle handle = kNoHandle;
        ASSERT_EQ(driver.OpenByIndex(0, handle), DriverStatus::Ok);
        ASSERT_EQ(driver.SetTimeouts(handle, 2000, 2000), DriverStatus::Ok);
        const auto request = InformationRequest(cmdLoaderVersion);
        std::uint32_t written = 0;
        ASSERT_EQ(driver.Write(handle, request, written), DriverStatus::Ok);
        bool during_read = false;
        EXPECT_EQ(ReadWhileUnplugged(driver, handle, during_read), DriverStatus::DeviceNotFound);
        EXPECT_TRUE(during_read) << "the read was never seen waiting for the answer";
        EXPECT_EQ(driver.Write(handle, request, written), DriverStatus::DeviceNotFound);
        EXPECT_EQ(driver.Close(handle), DriverStatus::Ok);
        ffemu_plug(0);
        EXPECT_EQ(ffemu_kernel_driver_bound(0), 1);
    }
}

TEST_F(FtdiEmulation, AnIndexFromBeforeAReplugOpensTheBridgeNowAtThatPort) {
    Configure(kTwoBridges);
    FtdiDriver driver;
    std::uint32_t count = 0;
    ASSERT_EQ(driver.CountDevices(count), DriverStatus::Ok);
    ffemu_unplug(1);
    ffemu_plug(1);
    DriverHandle handle = kNoHandle;
    ASSERT_EQ(driver.OpenByIndex(1, handle), DriverStatus::Ok);
    std::string description, serial;
    ASSERT_EQ(driver.DeviceInfo(handle, description, serial), DriverStatus::Ok);
    EXPECT_EQ(serial, "H-0002");
    EXPECT_EQ(driver.Close(handle), DriverStatus::Ok);
    EXPECT_EQ(ffemu_kernel_driver_bound(1), 1);
}

TEST_F(FtdiEmulation, OpeningMakesNoLibusbContextOfItsOwn) {
    Configure(kTwoBridges);
    FtdiDriver driver;
    std::uint32_t count = 0;
    ASSERT_EQ(driver.CountDevices(count), DriverStatus::Ok);  // the listing's context exists now
    const int before = ffemu_live_contexts();
    DriverHandle a = kNoHandle, b = kNoHandle;
    ASSERT_EQ(driver.OpenByIndex(0, a), DriverStatus::Ok);
    ASSERT_EQ(driver.OpenByIndex(1, b), DriverStatus::Ok);
    EXPECT_EQ(ffemu_live_contexts(), before);
    EXPECT_EQ(driver.Close(a), DriverStatus::Ok);
    EXPECT_EQ(driver.Close(b), DriverStatus::Ok);
    EXPECT_EQ(ffemu_live_contexts(), before);
}

TEST_F(FtdiEmulation, ACloseWaitsForAnotherThreadsTransferOnTheBridge) {
    // A read waits for an answer 200 ms away while another thread closes the bridge: the close
    // must not free libusb's handle under the transfer (the address sanitizer would see it).
    Configure(R"({"scenario": {"devices": [{"timing": {"reply_delay_ms": 200}}]}})");
    FtdiDriver driver;
    DriverHandle handle = kNoHandle;
    ASSERT_EQ(driver.OpenByIndex(0, handle), DriverStatus::Ok);
    const auto request = InformationRequest(cmdLoaderVersion);
    std::uint32_t written = 0;
    ASSERT_EQ(driver.Write(handle, request, written), DriverStatus::Ok);
    DriverStatus read_status = DriverStatus::OtherError;
    std::uint32_t read = 0;
    std::atomic<pid_t> reader_tid{0};
    std::thread reader([&] {
        std::vector<std::uint8_t> reply(64);
        reader_tid = gettid();
        read_status = driver.Read(handle, reply, read);
    });
    // The read waits for the answer, its transfer on the bus.
    EXPECT_TRUE(Eventually([&] { return reader_tid != 0 && Asleep(reader_tid) && ffemu_in_pending(0) > 0; }));
    EXPECT_EQ(driver.Close(handle), DriverStatus::Ok);
    reader.join();
    // The read either ran to its end before the close or found the handle closed.
    EXPECT_TRUE(read_status == DriverStatus::Ok || read_status == DriverStatus::InvalidHandle)
        << StatusText(read_status);
    EXPECT_EQ(ffemu_kernel_driver_bound(0), 1);
    EXPECT_EQ(ffemu_claimed(0), 0);
}

TEST_F(FtdiEmulation, TheLineSpeedComesFromTheEnvironmentWhenNoneIsGiven) {
    Configure(R"({"scenario": {"devices": [{}]}})");
    setenv(kFtdiBaudVariable, "460800", 1);
    FtdiDriver from_environment;
    unsetenv(kFtdiBaudVariable);
    DriverHandle handle = kNoHandle;
    ASSERT_EQ(from_environment.OpenByIndex(0, handle), DriverStatus::Ok);
    EXPECT_NEAR(ffemu_baud_rate(0), 460800, 460800 * 0.03);
    EXPECT_EQ(from_environment.Close(handle), DriverStatus::Ok);
    setenv(kFtdiBaudVariable, "fast", 1);
    FtdiDriver refused;
    unsetenv(kFtdiBaudVariable);
    EXPECT_EQ(refused.OpenByIndex(0, handle), DriverStatus::InvalidParameter);
    EXPECT_EQ(ffemu_claim_count(0), 1);  // the refused one never claimed
    EXPECT_EQ(ffemu_kernel_driver_bound(0), 1);
}

// The report's counts of what the device received hold across its rewrites: a request identical
// to the one before it counts as sent again, even when the two came in different sessions.
TEST_F(FtdiEmulation, TheReportCountsTheRequestsOfEverySessionOnce) {
    const auto report =
        std::filesystem::temp_directory_path() / ("ffemu-report-" + std::to_string(getpid()) + ".json");
    Configure(R"({"scenario": {"devices": [{"serial": "R-0001"}]}, "report": ")" + report.string() + R"("})");
    FtdiDriver driver;
    const auto counts = [&report] {
        std::ifstream in(report);
        const auto bridge = nlohmann::json::parse(in)["bridges"][0];
        return std::vector<int>{bridge["requests"], bridge["loader_start_texts"], bridge["repeated_frames"]};
    };
    UsbLink link(driver, SystemClock());
    link.ChooseDevice({0, "R-0001", std::nullopt});
    ASSERT_TRUE(link.OpenDevice());
    EXPECT_TRUE(AsksLoaderVersion(link));
    EXPECT_TRUE(AsksLoaderVersion(link));
    link.CloseDevice();  // the report is written again
    EXPECT_EQ(counts(), (std::vector<int>{2, 0, 1}));
    ASSERT_TRUE(link.OpenDevice());
    EXPECT_TRUE(AsksLoaderVersion(link));
    ASSERT_TRUE(link.SendPacket(reinterpret_cast<const std::uint8_t*>(kLoaderStartText.data()),
                                static_cast<std::uint32_t>(kLoaderStartText.size())));
    std::vector<std::uint8_t> reply(1024);
    EXPECT_GT(link.ReceiveReply(reply.data(), 1024, kLoaderStartTimeoutMs), 0);
    link.CloseDevice();
    EXPECT_EQ(counts(), (std::vector<int>{4, 1, 2}));
    std::filesystem::remove(report);
}


// --- Below the backend: the libusb API as a program sees it.

class RawBridge {
public:
    RawBridge() {
        EXPECT_EQ(libusb_init(&ctx_), LIBUSB_SUCCESS);
        libusb_device** list = nullptr;
        EXPECT_GE(libusb_get_device_list(ctx_, &list), 1);
        EXPECT_EQ(libusb_open(list[0], &h_), LIBUSB_SUCCESS);
        libusb_free_device_list(list, 1);
        EXPECT_EQ(libusb_set_auto_detach_kernel_driver(h_, 1), LIBUSB_SUCCESS);
        EXPECT_EQ(libusb_claim_interface(h_, 0), LIBUSB_SUCCESS);
    }
    ~RawBridge() {
        libusb_release_interface(h_, 0);
        libusb_close(h_);
        libusb_exit(ctx_);
    }
    RawBridge(const RawBridge&) = delete;
    RawBridge& operator=(const RawBridge&) = delete;

    libusb_device_handle* handle() const { return h_; }
    int Vendor(std::uint8_t request, std::uint16_t value, std::uint16_t index = 1) const {
        return libusb_control_transfer(h_, 0x40, request, value, index, nullptr, 0, 1000);
    }
    int Send(std::vector<unsigned char> bytes) const {
        int sent = 0;
        return libusb_bulk_transfer(h_, 0x02, bytes.data(), static_cast<int>(bytes.size()), &sent, 1000);
    }
    // The line status byte from the chip's modem status request.
    int LineStatus() const {
        unsigned char status[2] = {};
        const int n = libusb_control_transfer(h_, 0xC0, 0x05, 0, 1, status, 2, 1000);
        return n == 2 ? status[1] : -1;
    }
    // Submits a transfer and handles events until its callback has run.
    void SubmitAndWait(libusb_transfer* t) const {
        bool done = false;
        t->user_data = &done;
        t->callback = [](libusb_transfer* finished) { *static_cast<bool*>(finished->user_data) = true; };
        ASSERT_EQ(libusb_submit_transfer(t), LIBUSB_SUCCESS);
        while (!done) {
            timeval tv{0, 100'000};
            libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
        }
    }
    libusb_context* context() const { return ctx_; }

private:
    libusb_context* ctx_ = nullptr;
    libusb_device_handle* h_ = nullptr;
};

constexpr std::uint8_t kPurgeRequest = 0x00, kSetBaudRate = 0x03;
constexpr std::uint16_t kPurgeTowardsLine = 1;

std::vector<unsigned char> Bytes(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

TEST_F(FtdiEmulation, StandardDescriptorsAreAnsweredOnEndpointZero) {
    Configure(R"({"scenario": {"devices": [{"serial": "R-0001"}]}})");
    RawBridge raw;
    unsigned char bytes[255] = {};
    ASSERT_EQ(libusb_get_descriptor(raw.handle(), LIBUSB_DT_DEVICE, 0, bytes, sizeof bytes), LIBUSB_DT_DEVICE_SIZE);
    EXPECT_EQ(bytes[8] | bytes[9] << 8, 0x0403);
    EXPECT_EQ(bytes[10] | bytes[11] << 8, 0x6001);
    EXPECT_EQ(bytes[12] | bytes[13] << 8, 0x0600);
    // The configuration with its interface and two bulk endpoints of 64 bytes; a short read
    // gets the first bytes only.
    ASSERT_EQ(libusb_get_descriptor(raw.handle(), LIBUSB_DT_CONFIG, 0, bytes, sizeof bytes), 32);
    EXPECT_EQ(bytes[2], 32);
    EXPECT_EQ(bytes[18 + 2], 0x81);
    EXPECT_EQ(bytes[25 + 2], 0x02);
    EXPECT_EQ(bytes[25 + 4], 64);
    EXPECT_EQ(libusb_get_descriptor(raw.handle(), LIBUSB_DT_CONFIG, 0, bytes, 9), 9);
    // The language list, then the serial number in UTF-16.
    ASSERT_EQ(libusb_get_string_descriptor(raw.handle(), 0, 0, bytes, sizeof bytes), 4);
    EXPECT_EQ(bytes[2] | bytes[3] << 8, 0x0409);
    ASSERT_EQ(libusb_get_string_descriptor(raw.handle(), 3, 0x0409, bytes, sizeof bytes), 2 + 2 * 6);
    EXPECT_EQ(std::string(bytes + 2, bytes + 14), std::string("R\0-\0\x30\0\x30\0\x30\0\x31\0", 12));
    EXPECT_EQ(libusb_get_string_descriptor(raw.handle(), 9, 0x0409, bytes, sizeof bytes), LIBUSB_ERROR_PIPE);
}

TEST_F(FtdiEmulation, TheLineStatusTellsAnEmptyTransmitterAndAReceiveBufferOverrun) {
    // The loader version answer with 400 bytes more, at 3 Mbaud: with no read pending the
    // FT232R's 256-byte receive buffer fills and the rest is lost, as the first packet tells.
    Configure(R"({"scenario": {"devices": [{"faults": [{"command": 5, "action": "long_reply", "length": 400}]}]}})");
    RawBridge raw;
    EXPECT_EQ(raw.LineStatus() & 0x60, 0x60);  // nothing to send: both empty
    // 64 bytes at 9600 baud are on the line for 67 ms.
    ASSERT_EQ(raw.Send(std::vector<unsigned char>(64, 0xFF)), LIBUSB_SUCCESS);
    EXPECT_EQ(raw.LineStatus() & 0x60, 0);
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(raw.LineStatus() & 0x60, 0x60);

    ASSERT_EQ(raw.Vendor(kSetBaudRate, 0, 0), 0);  // 3 Mbaud
    ASSERT_EQ(raw.Vendor(kPurgeRequest, 0, 1), 0);
    ASSERT_EQ(raw.Send(Bytes(InformationRequest(cmdLoaderVersion))), LIBUSB_SUCCESS);
    std::this_thread::sleep_for(20ms);
    std::vector<unsigned char> in(4096);
    int got = 0;
    ASSERT_EQ(libusb_bulk_transfer(raw.handle(), 0x81, in.data(), static_cast<int>(in.size()), &got, 200),
              LIBUSB_SUCCESS);
    ASSERT_GE(got, 2);
    EXPECT_EQ(in[1] & 0x02, 0x02) << "overrun told";
    int data = 0;
    for (int at = 0; at < got; at += 64) data += std::min(got - at, 64) - 2;
    EXPECT_EQ(data, 256);
}

TEST_F(FtdiEmulation, APurgeTheHostDoesNotWaitForMayReachTheChipAfterTheSendAndCutIt) {
    // Rounds of a purge of the chip's transmit buffer followed by a request, at 9600 baud: when
    // the send is submitted without waiting for the purge, the bus may carry the send first and
    // the purge then discards what has not left on the line. Waiting for the purge, as the backend
    // does, keeps every request whole.
    constexpr int kRounds = 20;
    for (const bool wait_for_purge : {false, true}) {
        SCOPED_TRACE(wait_for_purge ? "waiting for the purge" : "not waiting");
        Configure(R"({"scenario": {"devices": [{}]}})");
        RawBridge raw;
        std::vector<unsigned char> setup(LIBUSB_CONTROL_SETUP_SIZE);
        const auto request = Bytes(InformationRequest(cmdLoaderVersion));
        for (int round = 0; round < kRounds; ++round) {
            libusb_transfer* purge = libusb_alloc_transfer(0);
            libusb_transfer* send = libusb_alloc_transfer(0);
            libusb_fill_control_setup(setup.data(), 0x40, kPurgeRequest, kPurgeTowardsLine, 1, 0);
            libusb_fill_control_transfer(purge, raw.handle(), setup.data(), nullptr, nullptr, 1000);
            std::vector<unsigned char> bytes = request;
            libusb_fill_bulk_transfer(send, raw.handle(), 0x02, bytes.data(), static_cast<int>(bytes.size()), nullptr,
                                      nullptr, 1000);
            if (wait_for_purge) {
                raw.SubmitAndWait(purge);
                raw.SubmitAndWait(send);
            } else {
                bool purged = false;
                purge->user_data = &purged;
                purge->callback = [](libusb_transfer* t) { *static_cast<bool*>(t->user_data) = true; };
                ASSERT_EQ(libusb_submit_transfer(purge), LIBUSB_SUCCESS);
                raw.SubmitAndWait(send);
                while (!purged) {
                    timeval tv{0, 100'000};
                    libusb_handle_events_timeout_completed(raw.context(), &tv, nullptr);
                }
            }
            libusb_free_transfer(purge);
            libusb_free_transfer(send);
            std::this_thread::sleep_for(16ms);  // the request's time on the line
        }
        const int whole = ffemu_whole_requests(0);
        if (wait_for_purge) {
            EXPECT_EQ(whole, kRounds);
        } else {
            EXPECT_LT(whole, kRounds);
        }
    }
}

TEST_F(FtdiEmulation, OfTheUnplugsLeftToTheEmulationAShareFailsFirstWithIoOrPipe) {
    // Serial numbers whose first unplug fails first with none, IO and PIPE in turn: the same
    // every run.
    std::set<int> errors;
    for (const char* serial : {"1000002", "3000001", "1000001"}) {
        Configure(std::string(R"({"scenario": {"devices": [{"serial": ")") + serial + R"("}]}})");
        RawBridge raw;
        ffemu_unplug(0);
        unsigned char byte = 0;
        int sent = 0;
        errors.insert(libusb_bulk_transfer(raw.handle(), 0x02, &byte, 1, &sent, 100));
        ffemu_plug(0);
    }
    EXPECT_EQ(errors, (std::set<int>{LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_IO, LIBUSB_ERROR_PIPE}));
}

}  // namespace
}  // namespace ff

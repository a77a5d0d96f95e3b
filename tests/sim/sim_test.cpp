/*
 * Sends requests to simulated devices and checks what they answer, when the answer comes and what
 * is left in their flash. The fixture ties one clock, one bus and one link together; a test adds
 * its devices, opens the link and then exchanges frames through the helpers. The helpers share one
 * reply buffer, so a reply has to be judged before the next exchange overwrites it. Faults, timing
 * and permissions come from a device's configuration, while plugging goes through the bus. Time is
 * mostly that of a fake clock, but the scheduled plug event is waited for in real time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "link/frames.h"
#include "link/usb_link.h"
#include "sim/sim_bus.h"
#include "support/fake_clock.h"

namespace ff::sim {
namespace {

using testing::HasSubstr;
using testing_support::FakeClock;
using Bytes = std::vector<std::uint8_t>;

// A link to one simulated device, exchanging whole frames.
class SimTest : public testing::Test {
protected:
    // The order of these members counts: the bus is built on the clock, and the link on both.
    FakeClock clock{1000, 1};
    SimBus bus{clock};
    UsbLink link{bus, clock};
    Bytes reply = Bytes(1024);

    // The reference is to the device on the bus and not to a copy, so a test can read its flash or
    // change its configuration while the link is open.
    Device& Add(DeviceConfig config = {}) { return bus.AddDevice(std::move(config)); }

    // Returns -2 when the request could not be sent, and otherwise what receiving gave: the number
    // of bytes, or -1 when no usable answer came. Tests use the difference to tell a dead
    // connection from a silent device.
    int Exchange(std::span<const std::uint8_t> request, std::uint32_t capacity = 1024,
                 int timeout = 1000) {
        if (!link.SendPacket(request.data(), static_cast<std::uint32_t>(request.size()))) return -2;
        return link.ReceiveReply(reply.data(), capacity, timeout);
    }
    int Info(Command code) { return Exchange(InformationRequest(code), 1024, 200); }
    // Takes at most 14 bytes, the full length of an erase answer. A longer answer is therefore not
    // cut to fit but comes out as no answer, as the long reply fault shows.
    FlashReply Erase(std::uint16_t sector, std::uint16_t code = cmdEraseA) {
        return JudgeEraseReply(reply, Exchange(EraseRequest(code, sector), 14), sector);
    }
    FlashReply WriteBlock(std::uint16_t sector, std::uint32_t address, std::uint8_t fill,
                          std::uint16_t code = cmdWriteA) {
        // The whole block has one value, so looking at its first byte in the flash is enough to
        // tell whether it was written.
        Bytes data(kBlockSize, fill);
        Bytes frame(kBlockFrameSize);
        FormRequest(frame, code, sector, address, data);
        return JudgeWriteReply(reply, Exchange(frame, 14), sector, address);
    }
};

TEST_F(SimTest, DefaultDeviceAnswersIdentification) {
    Add();
    ASSERT_TRUE(link.OpenDevice());
    int n = Info(cmdFirmwareVersion);
    ASSERT_TRUE(IsInformationReplyAccepted(reply, n));
    EXPECT_EQ(ReplyVersionText(reply, n), "PRMA-10.65;");
    n = Info(cmdLoaderVersion);
    ASSERT_TRUE(IsInformationReplyAccepted(reply, n));
    // The loader's description is put together from two answers: its version is parsed from text,
    // its part id comes from a separate command. Both are filled in before the sector map is
    // chosen.
    TFirmwareVersion loader;
    loader.Parse(ReplyVersionText(reply, n));
    EXPECT_GE(loader.Number, 104);
    n = Info(cmdPartId);
    ASSERT_TRUE(IsInformationReplyAccepted(reply, n));
    loader.PartId = ReplyPartId(reply, n);
    EXPECT_EQ(SelectSectorMap(loader).name, "28-sector");
    EXPECT_TRUE(IsSelfTestReplyAccepted(reply, Exchange(SelfTestRequest(), 1024, 100)));
}

TEST_F(SimTest, EraseAndWriteChangeTheFlash) {
    Device& d = Add();
    ASSERT_TRUE(link.OpenDevice());
    EXPECT_EQ(WriteBlock(5, 0x5200, 0x0F).status, stOk);
    EXPECT_EQ(d.flash()[0x5200], 0x0F);
    // Programming only clears bits: a second write without erase ANDs.
    EXPECT_EQ(WriteBlock(5, 0x5200, 0xF1, cmdWriteB).status, stOk);
    EXPECT_EQ(d.flash()[0x5200], 0x01);
    // Puts data into the neighbouring sector first, so that the erase of sector 5 can be seen to
    // stop at its end.
    EXPECT_EQ(WriteBlock(6, 0x6000, 0x3C, cmdWriteB).status, stOk);
    const FlashReply erased = Erase(5, cmdEraseB);
    EXPECT_EQ(erased.kind, FlashReplyKind::Accepted);
    EXPECT_EQ(erased.status, stOk);
    EXPECT_EQ(d.flash()[0x5200], 0xFF);
    EXPECT_EQ(d.flash()[0x6000], 0x3C);  // the next sector keeps its block
    EXPECT_EQ(d.flash().size(), 0x7E000u);
    // Blocks outside their sector are refused.
    EXPECT_NE(WriteBlock(5, 0x6000, 0).status, stOk);
    EXPECT_NE(WriteBlock(5, 0x5100, 0).status, stOk);
}

TEST_F(SimTest, ProtectedSectorsAndBlockedDevices) {
    DeviceConfig config;
    config.protected_sectors = {4};
    Device& d = Add(config);
    ASSERT_TRUE(link.OpenDevice());
    EXPECT_EQ(Erase(4).status, stSectorProtected);
    EXPECT_EQ(WriteBlock(4, 0x4000, 0).status, stSectorProtected);
    // The refused write was filled with 0, so the erased value 0xFF proves that nothing was
    // programmed.
    EXPECT_EQ(d.flash()[0x4000], 0xFF);
    // Changed on the running device through the reference. Sector 5 is not protected, so the
    // status can only come from the block.
    d.config().blocked = true;
    EXPECT_EQ(Erase(5).status, stDeviceBlocked);
}

TEST_F(SimTest, RepliesWaitForTheTimingModel) {
    DeviceConfig config;
    // The expected times are sums of these: an erase takes at least 5 + 300 = 305 ms and a block
    // at least 5 + 20 = 25 ms.
    config.timing = {5, 300, 20};
    Add(config);
    ASSERT_TRUE(link.OpenDevice());
    std::uint32_t start = clock.Now();
    EXPECT_EQ(Erase(4).status, stOk);
    EXPECT_GE(clock.Now() - start, 305u);
    start = clock.Now();
    EXPECT_EQ(WriteBlock(4, 0x4000, 0).status, stOk);
    EXPECT_GE(clock.Now() - start, 25u);
    // The upper bound shows that a write is not charged the 300 ms of an erase.
    EXPECT_LT(clock.Now() - start, 60u);
}

// A clock that keeps microseconds and moves only when slept on.
class MicrosecondClock final : public Clock {
public:
    // Rounds down, so the starting moment of 1'000'300 microseconds reads as 1000 ms. Code that
    // works from this value alone loses the 300 microseconds, which the test below would notice.
    std::uint32_t TickMs() override { return static_cast<std::uint32_t>(now_us / 1000); }
    // Widened before multiplying, since in 32 bits the product would overflow above 4'294'967 ms.
    // These sleeps are not added to the list, so waiting in whole milliseconds would show up as a
    // missing entry.
    void SleepMs(std::uint32_t ms) override { now_us += std::uint64_t{ms} * 1000; }
    std::uint64_t TickUs() override { return now_us; }
    void SleepUs(std::uint64_t us) override {
        slept_us.push_back(us);
        now_us += us;
    }
    bool Cancelled() const override { return false; }
    Pacer& pacer() override { return pacer_; }
    // Starts 300 microseconds past a whole millisecond, so that rounding anywhere in the timing
    // gives a different result.
    std::uint64_t now_us = 1'000'300;
    std::vector<std::uint64_t> slept_us;
    ClockPacer pacer_{*this};
};

TEST(SimTiming, AnAnswerIsDueItsDelayAfterTheRequestToTheMicrosecondAndWaitedFor) {
    MicrosecondClock clock;
    SimBus bus(clock);
    DeviceConfig config;
    config.timing.reply_delay_ms = 1;
    bus.AddDevice(config);
    DriverHandle handle = kNoHandle;
    ASSERT_EQ(bus.OpenByIndex(0, handle), DriverStatus::Ok);
    const auto request = InformationRequest(cmdFirmwareVersion);
    std::uint32_t written = 0;
    ASSERT_EQ(bus.Write(handle, request, written), DriverStatus::Ok);  // at 1000.300 ms
    // One sleep, to the answer's moment, not to a whole millisecond nor the whole wait.
    EXPECT_TRUE(bus.WaitForBytes(handle, 5));
    // The answer is due at 1'000'300 + 1000 = 1'001'300 microseconds. Rounding to the next whole
    // millisecond would have slept 700, and the full wait 5000.
    EXPECT_EQ(clock.slept_us, (std::vector<std::uint64_t>{1000}));
    std::uint32_t queued = 0;
    // Set back by one microsecond, to 1'001'299, the answer must not be visible yet; one
    // microsecond later it must. This fixes the due moment exactly.
    clock.now_us -= 1;
    ASSERT_EQ(bus.QueueStatus(handle, queued), DriverStatus::Ok);
    EXPECT_EQ(queued, 0u);
    clock.now_us += 1;
    ASSERT_EQ(bus.QueueStatus(handle, queued), DriverStatus::Ok);
    EXPECT_GT(queued, 0u);
    // Nothing held back: the wait is slept whole.
    Bytes answer(queued);
    std::uint32_t read = 0;
    ASSERT_EQ(bus.Read(handle, answer, read), DriverStatus::Ok);
    // The wait returns true although no bytes came, so its result does not say that there is
    // something to read.
    EXPECT_TRUE(bus.WaitForBytes(handle, 5));
    EXPECT_EQ(clock.slept_us.back(), 5000u);
}

TEST_F(SimTest, InjectedFaults) {
    using A = Fault::Action;
    DeviceConfig config;
    // Leaves the other fields at their defaults, with which a fault strikes the first matching
    // request and only once.
    auto fault = [](int command, A action) {
        Fault f;
        f.command = command;
        f.action = action;
        return f;
    };
    config.faults = {fault(cmdEraseA, A::NoAnswer),    fault(cmdEraseA, A::ShortReply),
                     fault(cmdEraseA, A::LongReply),   fault(cmdEraseA, A::WrongSector),
                     fault(cmdWriteA, A::WrongAddress), fault(cmdFirmwareVersion, A::NoPayload)};
    // The count runs over all requests with that command, including those another fault has
    // already spoilt. The four erase faults therefore strike requests 1 to 4 in turn and the fifth
    // goes through.
    config.faults[1].nth = 2;  // each erase fault in turn
    config.faults[2].nth = 3;
    config.faults[3].nth = 4;
    Fault status = fault(cmdWriteA, A::Status);
    status.status = 140;
    // The first write meets the wrong address fault, so this one waits for the second.
    status.nth = 2;
    config.faults.push_back(status);
    Device& d = Add(config);
    ASSERT_TRUE(link.OpenDevice());

    EXPECT_EQ(Exchange(EraseRequest(cmdEraseA, 4), 14), -1);  // no answer
    EXPECT_EQ(Exchange(EraseRequest(cmdEraseA, 4), 14), 13);  // short
    // A 20-byte answer does not fit the 14 expected, and it counts as no answer instead of being
    // cut short.
    EXPECT_EQ(Exchange(EraseRequest(cmdEraseA, 4), 14), -1);  // 20 bytes waiting
    EXPECT_EQ(Erase(4).kind, FlashReplyKind::Malformed);      // wrong sector
    EXPECT_EQ(Erase(4).kind, FlashReplyKind::Accepted);       // faults used up
    EXPECT_EQ(WriteBlock(4, 0x4000, 0x00).kind, FlashReplyKind::Malformed);
    const FlashReply refused = WriteBlock(4, 0x4200, 0x00);
    EXPECT_EQ(refused.status, 140);
    EXPECT_EQ(d.flash()[0x4200], 0xFF);  // a refused block is not written
    const int n = Info(cmdFirmwareVersion);
    // The answer has a frame's length but carries no text, so checking the length alone would let
    // it pass; the acceptance check must turn it down.
    EXPECT_EQ(n, 14);
    EXPECT_FALSE(IsInformationReplyAccepted(reply, n));
}

TEST_F(SimTest, SendFailureAndUnplugFaults) {
    DeviceConfig config;
    Fault send;
    send.command = cmdWriteA;
    send.action = Fault::Action::SendFails;
    // The fault covers three requests in a row, so the loop below fails three times and the fourth
    // write succeeds. Each failed send gives -2 from Exchange, which is judged as no reply.
    send.times = 3;
    Fault unplug;
    unplug.command = cmdEraseA;
    // The first erase still works and the second takes the device off the bus in the middle of the
    // exchange.
    unplug.nth = 2;
    unplug.action = Fault::Action::Unplug;
    config.faults = {send, unplug};
    Add(config);
    int changes = 0;
    bus.SetDeviceChangeListener([&] { ++changes; });
    ASSERT_TRUE(link.OpenDevice());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(WriteBlock(4, 0x4000, 0).kind, FlashReplyKind::NoReply);
    EXPECT_EQ(WriteBlock(4, 0x4000, 0).status, stOk);
    EXPECT_EQ(Erase(5).status, stOk);
    EXPECT_EQ(Erase(5).kind, FlashReplyKind::NoReply);
    // The unplugging is announced once; the earlier failed sends are not device changes.
    EXPECT_EQ(changes, 1);
    std::string description, serial;
    EXPECT_NE(link.DeviceInfo(description, serial), DriverStatus::Ok);
    EXPECT_EQ(Exchange(EraseRequest(cmdEraseA, 5), 14), -2);  // every send fails now
}

TEST_F(SimTest, LoaderStartThenReplugGivesALoaderModeDevice) {
    DeviceConfig config;
    // Without a firmware version the device stays silent when asked for one, hence the -1 below.
    // It does answer the loader's start text.
    config.firmware_version.reset();
    config.loader_start_reply = "STARTED\r\n";
    Add(config);
    ASSERT_TRUE(link.OpenDevice());
    EXPECT_EQ(Info(cmdFirmwareVersion), -1);
    // The start text is sent as its bare characters and not as a frame, so the request helpers are
    // not used; Exchange only needs a view of the bytes.
    const std::span text(reinterpret_cast<const std::uint8_t*>(kLoaderStartText.data()),
                         kLoaderStartText.size());
    const int n = Exchange(text, 1024, 1000);
    EXPECT_EQ(ClassifyLoaderStartReply(reply, n), LoaderStartOutcome::Started);
    // The link is closed before the replug because its handle would be dead afterwards, as the
    // next test shows.
    link.CloseDevice();
    bus.Unplug(0);
    bus.Plug(0);
    ASSERT_TRUE(link.OpenDevice());
    const int m = Info(cmdFirmwareVersion);
    ASSERT_TRUE(IsInformationReplyAccepted(reply, m));
    // The same question that went unanswered before the replug now gets an accepted reply, which
    // shows that the loader is running.
    EXPECT_EQ(ReplyVersionText(reply, m), "Unknown");
}

// A handle belongs to the device as it was plugged when opened, as with a real driver: after a
// replug it fails every exchange, and it does not keep the device from being opened anew.
TEST_F(SimTest, AHandleOpenAcrossAReplugAnswersNothing) {
    Add();
    ASSERT_TRUE(link.OpenDevice());
    bus.Unplug(0);
    bus.Plug(0);
    // The send itself fails, giving -2. With -1 the request would still have reached the device.
    EXPECT_EQ(Info(cmdFirmwareVersion), -2);
    std::string description, serial;
    EXPECT_NE(link.DeviceInfo(description, serial), DriverStatus::Ok);
    // Opened directly on the bus while the link still holds its old handle. If the dead handle
    // counted as an open one, this would be refused as busy.
    DriverHandle fresh = kNoHandle;
    ASSERT_EQ(bus.OpenByIndex(0, fresh), DriverStatus::Ok);
    EXPECT_EQ(bus.DeviceInfo(fresh, description, serial), DriverStatus::Ok);
    EXPECT_EQ(bus.Close(fresh), DriverStatus::Ok);
}

// A technician plugs a device in again once told its loader started, however long the program
// took to get there: a plug event can count from that moment rather than from the start.
TEST_F(SimTest, APlugEventCanCountFromTheLoaderStart) {
    DeviceConfig config;
    config.firmware_version.reset();
    config.loader_start_reply = "STARTED\r\n";
    Add(config);
    // The listener runs while this thread sleeps or waits, so the counter is shared and each
    // access takes the lock.
    std::mutex mutex;
    std::condition_variable changed;
    int changes = 0;
    bus.SetDeviceChangeListener([&] {
        std::lock_guard lock(mutex);
        ++changes;
        changed.notify_all();
    });
    PlugEvent unplug;
    unplug.from = PlugEvent::From::LoaderStart;
    unplug.after_ms = 30;
    unplug.action = PlugEvent::Action::Unplug;
    bus.StartSchedule({unplug});
    ASSERT_TRUE(link.OpenDevice());
    // More than three times the 30 ms of the event, and the link is already open by now. Neither
    // starting the schedule nor opening the device may set the count going.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(changes, 0);  // counted from the start it would have come by now
    }
    // Taken before the request is sent, so it is no later than the loader's start. The event, due
    // 30 ms after that start, can then not be measured as coming too early.
    const auto asked = std::chrono::steady_clock::now();
    const std::span text(reinterpret_cast<const std::uint8_t*>(kLoaderStartText.data()),
                         kLoaderStartText.size());
    ASSERT_EQ(ClassifyLoaderStartReply(reply, Exchange(text, 1024, 1000)), LoaderStartOutcome::Started);
    std::unique_lock lock(mutex);
    // The condition is checked before waiting, so a change that came before this line is not
    // missed. The 10 s are only a limit for a failing run.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return changes == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(30));
}

TEST_F(SimTest, EnumerationOpeningAndPermissions) {
    DeviceConfig other;
    other.description = "Other";
    other.serial = "A12";
    DeviceConfig locked;
    locked.serial = "042";
    locked.open_error = DriverStatus::PermissionDenied;
    Add(other);
    Add(locked);
    Add();
    // The last of the three devices is taken away, so two are counted and the indexes 0 and 1 keep
    // their meaning.
    bus.Unplug(2);
    std::uint32_t count = 0;
    ASSERT_EQ(bus.CountDevices(count), DriverStatus::Ok);
    EXPECT_EQ(count, 2u);
    std::string text;
    ASSERT_EQ(bus.Description(0, text), DriverStatus::Ok);
    EXPECT_EQ(text, "Other");
    ASSERT_EQ(bus.SerialNumber(0, text), DriverStatus::Ok);
    EXPECT_EQ(text, "A12");
    // A device this user may not open cannot have its strings read either.
    EXPECT_EQ(bus.Description(1, text), DriverStatus::PermissionDenied);
    EXPECT_EQ(bus.SerialNumber(1, text), DriverStatus::PermissionDenied);
    link.ChooseDevice({0, "042", std::nullopt});
    EXPECT_FALSE(link.OpenDevice());
    // Opening gives only true or false; the reason has to be asked for separately, and here it
    // must be the missing permission and not a missing device.
    EXPECT_EQ(link.LastOpenStatus(), DriverStatus::PermissionDenied);
    link.ChooseDevice({0, "A12", std::nullopt});
    ASSERT_TRUE(link.OpenDevice());
    DriverHandle second = kNoHandle;
    // The link has this device open, so a second open by the same serial is refused until the
    // first is closed.
    EXPECT_EQ(bus.OpenBySerial("A12", second), DriverStatus::DeviceBusy);
}

TEST_F(SimTest, TranscriptKeepsEveryByte) {
    Device& d = Add();
    ASSERT_TRUE(link.OpenDevice());
    // The verdict is not needed here: the call is made for the bytes it sends and receives.
    Erase(4);
    // One erase leaves exactly one request, so opening the link is not recorded as one.
    ASSERT_EQ(d.Requests().size(), 1u);
    const auto request = EraseRequest(cmdEraseA, 4);
    EXPECT_EQ(d.Requests()[0], Bytes(request.begin(), request.end()));
    const auto path = std::filesystem::temp_directory_path() / "ff-sim-transcript.txt";
    ASSERT_TRUE(bus.WriteTranscript(path));
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The device's serial starts each entry, followed by > for what was sent to it and < for its
    // answer. Both directions are looked for, since keeping only the requests would pass the check
    // above.
    EXPECT_THAT(text.str(), HasSubstr("1000001 > 0E 00 0E 00 01 00 04 00 00 00 00 00 21 00"));
    EXPECT_THAT(text.str(), HasSubstr("1000001 < 0E 00 0E 00 80 00 04 00"));
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace ff::sim

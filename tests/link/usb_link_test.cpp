#include "link/usb_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "link/scripted_driver.h"
#include "support/fake_clock.h"

namespace ff {
namespace {

using testing::ElementsAre;
using testing_support::FakeClock;
using testing_support::ScriptedDriver;
using Names = std::vector<std::string>;

class UsbLinkTest : public testing::Test {
protected:
    FakeClock clock{1000, 1};
    ScriptedDriver driver;
    UsbLink link{driver, clock};

    void Open() {
        ASSERT_TRUE(link.OpenDevice());
        driver.calls.clear();
        clock.sleeps.clear();
    }
    std::vector<std::size_t> WriteSizes() const {
        std::vector<std::size_t> sizes;
        for (const auto& c : driver.calls) {
            if (c.name == "Write") sizes.push_back(c.size);
        }
        return sizes;
    }
};

TEST_F(UsbLinkTest, OpenSetsTimeoutsAndAnOpenDeviceIsKept) {
    ASSERT_TRUE(link.OpenDevice());
    EXPECT_EQ(driver.Names(), (Names{"OpenByIndex", "SetTimeouts"}));
    EXPECT_EQ(driver.calls[0].size, 0u);    // index 0
    EXPECT_EQ(driver.calls[1].size, 500u);  // read time-out
    driver.calls.clear();
    EXPECT_TRUE(link.OpenDevice());
    EXPECT_TRUE(driver.calls.empty());
}

TEST_F(UsbLinkTest, OpensByPortPathBeforeSerialNumberBeforeIndex) {
    link.ChooseDevice({1, "042", std::nullopt});
    ASSERT_TRUE(link.OpenDevice());
    EXPECT_EQ(driver.Names().front(), "OpenBySerial");
    EXPECT_EQ(driver.opened_serial, "042");
    link.CloseDevice();
    driver.calls.clear();
    link.ChooseDevice({1, "042", "3-1.2"});
    ASSERT_TRUE(link.OpenDevice());
    EXPECT_EQ(driver.Names().front(), "OpenByPortPath");
    EXPECT_EQ(driver.opened_port, "3-1.2");
}

TEST_F(UsbLinkTest, FailedOpenLeavesNoDeviceAndKeepsTheReason) {
    driver.open_status = DriverStatus::PermissionDenied;
    EXPECT_FALSE(link.OpenDevice());
    EXPECT_FALSE(link.IsOpen());
    EXPECT_EQ(link.LastOpenStatus(), DriverStatus::PermissionDenied);
}

TEST_F(UsbLinkTest, FailedTimeoutsResetAndCloseTheDevice) {
    driver.fail_next["SetTimeouts"] = 1;
    EXPECT_FALSE(link.OpenDevice());
    EXPECT_EQ(driver.Names(), (Names{"OpenByIndex", "SetTimeouts", "Reset", "Close"}));
    EXPECT_FALSE(link.IsOpen());
}

TEST_F(UsbLinkTest, CloseResetsFirstAndRepeatedClosesDoNothing) {
    link.CloseDevice();
    EXPECT_TRUE(driver.calls.empty());
    Open();
    link.CloseDevice();
    link.CloseDevice();
    EXPECT_EQ(driver.Names(), (Names{"Reset", "Close"}));
    EXPECT_FALSE(link.IsOpen());
}

TEST_F(UsbLinkTest, SendsInChunksOf64WithPausesBetween) {
    Open();
    const std::vector<std::uint8_t> frame(526, 0xA5);
    struct Case {
        std::uint32_t count;
        std::vector<std::size_t> writes;
    };
    for (const Case& c : {Case{0, {}}, Case{14, {14}}, Case{64, {64}}, Case{65, {64, 1}},
                          Case{526, {64, 64, 64, 64, 64, 64, 64, 64, 14}}}) {
        driver.calls.clear();
        clock.sleeps.clear();
        EXPECT_TRUE(link.SendPacket(frame.data(), c.count)) << c.count;
        EXPECT_EQ(driver.calls.front().name, "Purge");
        EXPECT_EQ(driver.calls.front().size, kPurgeRx | kPurgeTx);
        EXPECT_EQ(WriteSizes(), c.writes) << c.count;
        EXPECT_EQ(clock.sleeps, std::vector<std::uint32_t>(c.writes.empty() ? 0 : c.writes.size() - 1, 1))
            << c.count;
    }
}

TEST_F(UsbLinkTest, ShortOrFailedChunkEndsTheSend) {
    Open();
    const std::vector<std::uint8_t> frame(526, 0);
    driver.short_write_by = 1;
    EXPECT_FALSE(link.SendPacket(frame.data(), 526));
    EXPECT_EQ(WriteSizes(), (std::vector<std::size_t>{64}));
    driver.short_write_by = 0;
    driver.calls.clear();
    driver.fail_next["Write"] = 1;
    EXPECT_FALSE(link.SendPacket(frame.data(), 526));
    EXPECT_EQ(WriteSizes(), (std::vector<std::size_t>{64}));
}

TEST_F(UsbLinkTest, SendWithoutADeviceFailsButAnEmptySendSucceeds) {
    const std::uint8_t byte = 0;
    EXPECT_FALSE(link.SendPacket(&byte, 1));
    EXPECT_TRUE(link.SendPacket(&byte, 0));
}

TEST_F(UsbLinkTest, ReceiveTimesOutWithAZeroedBuffer) {
    Open();
    std::vector<std::uint8_t> buffer(1024, 0xEE);
    const std::uint32_t start = clock.Now();
    EXPECT_EQ(link.ReceiveReply(buffer.data(), 1024, 100), -1);
    EXPECT_GT(clock.Now() - start, 100u);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 1024);
}

TEST_F(UsbLinkTest, PollPauseIsTheTimeoutInSeconds) {
    Open();
    std::vector<std::uint8_t> buffer(14);
    for (const auto& [timeout, pause] : {std::pair{100, 0u}, {200, 0u}, {1000, 1u}, {2500, 2u}}) {
        clock.sleeps.clear();
        EXPECT_EQ(link.ReceiveReply(buffer.data(), 14, timeout), -1);
        ASSERT_FALSE(clock.sleeps.empty());
        EXPECT_THAT(clock.sleeps, testing::Each(pause)) << timeout;
    }
}

TEST_F(UsbLinkTest, ReceiveReadsWhatIsQueued) {
    Open();
    driver.rx = {1, 2, 3, 4, 5};
    std::vector<std::uint8_t> buffer(14, 0xEE);
    EXPECT_EQ(link.ReceiveReply(buffer.data(), 14, 100), 5);
    EXPECT_EQ(buffer, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(driver.Names(), (Names{"QueueStatus", "QueueStatus", "Read"}));
}

TEST_F(UsbLinkTest, MoreThanTheCapacityIsLeftForTheNextPurge) {
    Open();
    driver.rx.assign(20, 7);
    std::vector<std::uint8_t> buffer(14);
    EXPECT_EQ(link.ReceiveReply(buffer.data(), 14, 1000), -1);
    EXPECT_EQ(driver.Count("Read"), 0u);
    EXPECT_EQ(driver.rx.size(), 20u);
}

TEST_F(UsbLinkTest, FailedReadAndNoDeviceGiveMinusOne) {
    std::vector<std::uint8_t> buffer(14);
    EXPECT_EQ(link.ReceiveReply(buffer.data(), 14, 1000), -1);
    EXPECT_TRUE(driver.calls.empty());
    Open();
    driver.rx = {1};
    driver.fail_next["Read"] = 1;
    EXPECT_EQ(link.ReceiveReply(buffer.data(), 14, 1000), -1);
}

TEST(UsbLinkConcurrency, CloseDuringAWaitEndsItAtTheNextPoll) {
    ScriptedDriver driver;
    driver.record_calls = false;
    UsbLink link(driver, SystemClock());
    ASSERT_TRUE(link.OpenDevice());
    std::vector<std::uint8_t> buffer(14);
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        link.CloseDevice();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link.ReceiveReply(buffer.data(), 14, 5000), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    closer.join();
    EXPECT_FALSE(link.SendPacket(buffer.data(), 14));
}

TEST(UsbLinkConcurrency, ClosesNeverOverlapExchanges) {
    ScriptedDriver driver;
    driver.record_calls = false;
    UsbLink link(driver, SystemClock());
    ASSERT_TRUE(link.OpenDevice());
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        std::vector<std::uint8_t> frame(526, 1);
        std::vector<std::uint8_t> reply(14);
        while (!stop) {
            link.SendPacket(frame.data(), 526);
            link.ReceiveReply(reply.data(), 14, 0);
        }
    });
    for (int i = 0; i < 200; ++i) {
        link.CloseDevice();
        link.OpenDevice();
    }
    stop = true;
    worker.join();
    link.CloseDevice();
    EXPECT_EQ(driver.overlaps, 0);
}

}  // namespace
}  // namespace ff

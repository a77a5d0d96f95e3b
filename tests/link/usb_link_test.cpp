#include "link/usb_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <algorithm>
#include <memory>
#include <set>
#include <thread>

#include "link/frames.h"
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

    // Opens the link, then empties both logs, so that a test sees just the calls and sleeps of its
    // own steps. The ASSERT returns from this helper alone; a failed open is reported, but the
    // calling test still runs on.
    void Open() {
        ASSERT_TRUE(link.OpenDevice());
        driver.calls.clear();
        clock.sleeps.clear();
    }
    // Picks the sizes of the Write calls out of the log in order, leaving out the purges and other
    // calls around them, so a send can be compared as a plain list of chunk sizes.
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
    // The second open must succeed with no driver call at all: a link that reopened here would
    // show OpenByIndex again in the emptied log.
    EXPECT_TRUE(link.OpenDevice());
    EXPECT_TRUE(driver.calls.empty());
}

TEST_F(UsbLinkTest, OpensByPortPathBeforeSerialNumberBeforeIndex) {
    // Both choices also give index 1, so the log shows that a serial number wins over it, and a
    // port path over both.
    link.ChooseDevice({1, "042", std::nullopt});
    ASSERT_TRUE(link.OpenDevice());
    EXPECT_EQ(driver.Names().front(), "OpenBySerial");
    EXPECT_EQ(driver.opened_serial, "042");
    // An open device is kept by OpenDevice, so without this close the new choice below would never
    // reach the driver.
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

// By the time the time-outs fail the driver has already opened the device, so the link has to undo
// that itself: it resets and closes, and reports a failed open. Leaving out the close would hold
// the device while IsOpen() says there is none.
TEST_F(UsbLinkTest, FailedTimeoutsResetAndCloseTheDevice) {
    driver.fail_next["SetTimeouts"] = 1;
    EXPECT_FALSE(link.OpenDevice());
    EXPECT_EQ(driver.Names(), (Names{"OpenByIndex", "SetTimeouts", "Reset", "Close"}));
    EXPECT_FALSE(link.IsOpen());
}

TEST_F(UsbLinkTest, CloseResetsFirstAndRepeatedClosesDoNothing) {
    // A link that was never opened has nothing to close, so neither Reset nor Close reaches the
    // driver. The two closes further down likewise log one pair, not two.
    link.CloseDevice();
    EXPECT_TRUE(driver.calls.empty());
    Open();
    link.CloseDevice();
    link.CloseDevice();
    EXPECT_EQ(driver.Names(), (Names{"Reset", "Close"}));
    EXPECT_FALSE(link.IsOpen());
}

// A send is one purge, then chunks of at most 64 bytes with one sleep of 1 between neighbours. For
// 526 bytes that is 8 × 64 = 512, a last chunk of 14, nine writes and eight sleeps; 65 bytes give
// 64 and 1 with one sleep, and 64 bytes a single write with none.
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
        driver.last_pieces.clear();
        clock.sleeps.clear();
        EXPECT_TRUE(link.SendPacket(frame.data(), c.count)) << c.count;
        // The purge covers both directions and comes before the first chunk, so leftovers of an
        // earlier exchange are not taken for the new answer. It is expected for a count of 0 too,
        // where it is the first call although no write follows.
        EXPECT_EQ(driver.calls.front().name, "Purge");
        EXPECT_EQ(driver.calls.front().size, kPurgeRx | kPurgeTx);
        EXPECT_EQ(WriteSizes(), c.writes) << c.count;
        // The driver is told which piece ends the send: the one after which the device answers.
        std::vector<bool> last(c.writes.size(), false);
        // back() may not be called on an empty vector, which is what a count of 0 gives.
        if (!last.empty()) last.back() = true;
        EXPECT_EQ(driver.last_pieces, last) << c.count;
        // The round brackets choose the constructor for n copies of 1. The empty case is split off
        // because size() is unsigned, and 0 - 1 would wrap to a huge count.
        EXPECT_EQ(clock.sleeps, std::vector<std::uint32_t>(c.writes.empty() ? 0 : c.writes.size() - 1, 1))
            << c.count;
    }
}

// 526 bytes would need nine writes, yet one is logged in each half: the send gives up at the first
// chunk that fails or is not taken whole, and does not try it again.
TEST_F(UsbLinkTest, ShortOrFailedChunkEndsTheSend) {
    Open();
    const std::vector<std::uint8_t> frame(526, 0);
    driver.short_write_by = 1;
    EXPECT_FALSE(link.SendPacket(frame.data(), 526));
    EXPECT_EQ(WriteSizes(), (std::vector<std::size_t>{64}));
    // The short write is switched off first, so that the second half fails through the driver's
    // error alone.
    driver.short_write_by = 0;
    driver.calls.clear();
    driver.fail_next["Write"] = 1;
    EXPECT_FALSE(link.SendPacket(frame.data(), 526));
    EXPECT_EQ(WriteSizes(), (std::vector<std::size_t>{64}));
}

// The empty send returns true with no device open, so a true result does not prove that there is
// one.
TEST_F(UsbLinkTest, SendWithoutADeviceFailsButAnEmptySendSucceeds) {
    const std::uint8_t byte = 0;
    EXPECT_FALSE(link.SendPacket(&byte, 1));
    EXPECT_TRUE(link.SendPacket(&byte, 0));
}

// The buffer starts as 0xEE, so the 1024 zeros can only have been put there by ReceiveReply, even
// though it returns -1. The elapsed time has to be more than 100, not equal to it: the wait ends
// once the time-out has been passed.
TEST_F(UsbLinkTest, ReceiveTimesOutWithAZeroedBuffer) {
    Open();
    std::vector<std::uint8_t> buffer(1024, 0xEE);
    const std::uint32_t start = clock.Now();
    EXPECT_EQ(link.ReceiveReply(buffer.data(), 1024, 100), -1);
    EXPECT_GT(clock.Now() - start, 100u);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 1024);
}

// The pause between polls is the time-out divided by 1000 in whole numbers: 100 and 200 give 0,
// 1000 gives 1, 2500 gives 2. A pause of 0 is still passed to the clock and so appears in the log.
TEST_F(UsbLinkTest, PollPauseIsTheTimeoutInSeconds) {
    Open();
    std::vector<std::uint8_t> buffer(14);
    for (const auto& [timeout, pause] : {std::pair{100, 0u}, {200, 0u}, {1000, 1u}, {2500, 2u}}) {
        clock.sleeps.clear();
        EXPECT_EQ(link.ReceiveReply(buffer.data(), 14, timeout), -1);
        // Each() also accepts an empty list, so this makes sure that there were sleeps to look at.
        ASSERT_FALSE(clock.sleeps.empty());
        EXPECT_THAT(clock.sleeps, testing::Each(pause)) << timeout;
    }
}

// Nothing was sent since the open, so there is no request to tell how the answer ends. The 5
// queued bytes are taken by a single Read and returned although 14 would fit, and the 9 bytes
// behind them are zero.
TEST_F(UsbLinkTest, ReceiveReadsWhatIsQueued) {
    Open();
    driver.rx = {1, 2, 3, 4, 5};
    std::vector<std::uint8_t> buffer(14, 0xEE);
    EXPECT_EQ(link.ReceiveReply(buffer.data(), 14, 100), 5);
    EXPECT_EQ(buffer, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The three log entries are indexed next, so a shorter log has to end the test here.
    ASSERT_GE(driver.calls.size(), 3u);
    EXPECT_EQ((Names{driver.calls[0].name, driver.calls[1].name, driver.calls[2].name}),
              (Names{"QueueStatus", "QueueStatus", "Read"}));
    EXPECT_EQ(driver.Count("Read"), 1u);
}

// An answer frame of `length` bytes (header and payload 0xA0, 0xA1, ...).
std::vector<std::uint8_t> AnswerFrame(std::uint16_t length, std::uint16_t stated_length) {
    // A whole header is written below even when the answer is to be shorter, so the buffer starts
    // with at least that much room; a 10-byte answer is trimmed afterwards.
    std::vector<std::uint8_t> frame(std::max<std::size_t>(length, kHeaderSize));
    // A payload byte is 0xA0 plus its index in the whole frame, so a piece that is lost, doubled
    // or put in the wrong place changes the comparison.
    for (std::size_t i = kHeaderSize; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(0xA0 + i);
    WriteHeader(frame.data(), {stated_length, 14, stOk, 10, 0, 0});
    frame.resize(length);  // an answer cut short keeps only its first bytes
    return frame;
}

// Copies the half-open range from `from` up to but not including `to`, so the end of one piece is
// the start of the next. The caller keeps from <= to <= bytes.size().
std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to)};
}

// After a binary frame the reply is gathered across reads until min(Length, capacity) bytes are
// in. If they never arrive, what did arrive is returned at the time-out instead of -1.
TEST_F(UsbLinkTest, TheAnswerToAFrameIsGatheredUntilItsLengthIsIn) {
    struct Case {
        const char* what;
        std::uint16_t sent;          // bytes the device sends
        std::uint16_t stated;        // its header's Length
        std::vector<std::size_t> cuts;  // where the bridge cuts it into pieces
        std::uint32_t capacity;
        int expected;
    };
    // Cuts are offsets into the answer, so n cuts make n + 1 pieces: 24 bytes cut at 14 and 19
    // arrive as 14, 5 and 5. With 20 bytes sent and 30 stated, the two tens are gathered and the
    // wait for the missing ten runs into the time-out.
    const Case cases[] = {
        {"header cut in two", 14, 14, {6}, 14, 14},
        {"header, then payload in two pieces", 24, 24, {14, 19}, 1024, 24},
        {"one byte at a time", 20, 20, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, 1024, 20},
        {"Length beyond the capacity: the capacity", 14, 526, {7}, 14, 14},
        {"fewer bytes than Length: what came, at the time-out", 20, 30, {10}, 1024, 20},
        {"a short answer: what came, at the time-out", 10, 14, {4}, 14, 10},
    };
    const auto request = InformationRequest(cmdFirmwareVersion);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // From the second case on the device is already open, so this merely empties the logs.
        Open();
        ASSERT_TRUE(link.SendPacket(request.data(), 14));
        const auto answer = AnswerFrame(c.sent, c.stated);
        std::size_t from = 0;
        for (const std::size_t cut : c.cuts) {
            driver.arriving.push_back({1, Slice(answer, from, cut)});
            from = cut;
        }
        driver.arriving.push_back({1, Slice(answer, from, answer.size())});
        // A complete answer takes in nothing that comes after it.
        const bool complete = c.expected >= std::min<int>(std::max<int>(c.stated, 14), static_cast<int>(c.capacity));
        // Taking in these stray bytes would raise the returned count or leave 0x55 in the part of
        // the buffer that has to be zero.
        if (complete) driver.arriving.push_back({4, {0x55, 0x55}});
        std::vector<std::uint8_t> buffer(c.capacity, 0xEE);
        const std::uint32_t start = clock.Now();
        ASSERT_EQ(link.ReceiveReply(buffer.data(), c.capacity, 100), c.expected);
        EXPECT_TRUE(std::equal(answer.begin(), answer.begin() + c.expected, buffer.begin()));
        EXPECT_TRUE(std::all_of(buffer.begin() + c.expected, buffer.end(), [](auto b) { return b == 0; }));
        // A complete answer returns at once; an incomplete one only at the time-out.
        if (complete) {
            EXPECT_LT(clock.Now() - start, 100u);
        } else {
            EXPECT_GT(clock.Now() - start, 100u);
        }
        // The stray bytes may still be waiting here and would otherwise mix with the next case's
        // answer.
        driver.arriving.clear();
        driver.rx.clear();
    }
}

// A backend may learn when answers are due: the link tells it, before the send's purge, which
// kind of answer each send asks for — the same for requests alike, another for other commands,
// lengths and texts.
TEST_F(UsbLinkTest, EverySendTellsTheDriverItsKindOfAnswerBeforeThePurge) {
    Open();
    const auto firmware = InformationRequest(cmdFirmwareVersion);
    const auto loader = InformationRequest(cmdLoaderVersion);
    std::vector<std::uint8_t> block(kBlockFrameSize);
    FormRequest(block, 7, 1, 0x4000, std::vector<std::uint8_t>(kBlockSize, 0x5A));
    const auto* text = reinterpret_cast<const std::uint8_t*>(kLoaderStartText.data());
    ASSERT_TRUE(link.SendPacket(firmware.data(), 14));
    ASSERT_TRUE(link.SendPacket(loader.data(), 14));
    ASSERT_TRUE(link.SendPacket(firmware.data(), 14));
    ASSERT_TRUE(link.SendPacket(block.data(), static_cast<std::uint32_t>(block.size())));
    ASSERT_TRUE(link.SendPacket(text, static_cast<std::uint32_t>(kLoaderStartText.size())));
    ASSERT_TRUE(link.SendPacket(nullptr, 0));  // nothing sent: no answer asked for
    const auto& k = driver.answer_kinds;
    ASSERT_EQ(k.size(), 5u);
    EXPECT_EQ(k[0], k[2]);
    EXPECT_NE(k[0], k[1]);
    EXPECT_EQ(std::set<std::uint32_t>({k[0], k[1], k[3], k[4]}).size(), 4u);
    for (const std::size_t at : driver.answer_kind_at) {
        ASSERT_LT(at, driver.calls.size());
        EXPECT_EQ(driver.calls[at].name, "Purge");
    }
}

// The first 10 bytes are read and leave room for 4; the next 10 do not fit, so the receive fails
// without reading them. This differs from a Length beyond the capacity, where no more bytes arrive
// than fit.
TEST_F(UsbLinkTest, MoreThanTheCapacityArrivingInPiecesGivesMinusOne) {
    Open();
    const auto request = InformationRequest(cmdFirmwareVersion);
    ASSERT_TRUE(link.SendPacket(request.data(), 14));
    const auto answer = AnswerFrame(20, 20);
    driver.arriving.push_back({2, Slice(answer, 0, 10)});
    driver.arriving.push_back({2, Slice(answer, 10, 20)});
    std::vector<std::uint8_t> buffer(14);
    EXPECT_EQ(link.ReceiveReply(buffer.data(), 14, 1000), -1);
    EXPECT_EQ(driver.rx.size(), 10u);  // left for the next send's purge
}

// The 17 bytes sent are a text, not a frame, so the answer has no length to count to and its end
// is found by silence. The pieces of 3, 2 and 2 bytes make 7; the one after the gap of 40 stays
// with the driver.
TEST_F(UsbLinkTest, ATextAnswerIsGatheredUntilTheLineIsQuiet) {
    Open();
    const std::string text = "RJXWO_PSIO_GJHEAB";
    ASSERT_TRUE(link.SendPacket(reinterpret_cast<const std::uint8_t*>(text.data()), 17));
    // Polls a few milliseconds apart: pieces two polls apart belong together, a piece after a
    // quiet gap does not.
    driver.arriving.push_back({2, {'S', 'T', 'A'}});
    driver.arriving.push_back({2, {'R', 'T'}});
    driver.arriving.push_back({2, {'E', 'D'}});
    driver.arriving.push_back({40, {'!', '!'}});
    std::vector<std::uint8_t> buffer(1024, 0xEE);
    ASSERT_EQ(link.ReceiveReply(buffer.data(), 1024, 1000), 7);
    // Eight bytes are compared, one more than was received, to see the zero behind the text. The
    // explicit length keeps that zero in the expected string.
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 8), std::string("STARTED\0", 8));
    EXPECT_FALSE(driver.arriving.empty());
}

// No bytes at all give -1, not 0, both after a frame and after a text, so the return value of a
// silent device does not depend on the kind of request.
TEST_F(UsbLinkTest, NothingAtAllIsStillMinusOneForBothKinds) {
    Open();
    const auto request = InformationRequest(cmdFirmwareVersion);
    std::vector<std::uint8_t> buffer(1024);
    ASSERT_TRUE(link.SendPacket(request.data(), 14));
    EXPECT_EQ(link.ReceiveReply(buffer.data(), 1024, 100), -1);
    const std::string text = "RJXWO_PSIO_GJHEAB";
    ASSERT_TRUE(link.SendPacket(reinterpret_cast<const std::uint8_t*>(text.data()), 17));
    EXPECT_EQ(link.ReceiveReply(buffer.data(), 1024, 1000), -1);
}

// Here all 20 bytes are queued before the first poll, so the overflow is seen from the queue's
// count and no Read is made; nothing of the answer is consumed.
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
    // Without a device the receive returns before it asks the driver for anything, even the
    // queue's state.
    EXPECT_TRUE(driver.calls.empty());
    Open();
    driver.rx = {1};
    driver.fail_next["Read"] = 1;
    EXPECT_EQ(link.ReceiveReply(buffer.data(), 14, 1000), -1);
}

// A receive with a time-out of 5000 is waiting when another thread closes the link after 50 ms.
// The close must get in between two polls, and the waiting call must then notice that the device
// is gone.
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
    // The bound lies below the 5 s time-out, so passing it means that the close ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    closer.join();
    // After the join the close has certainly finished, so this send has to find no device.
    EXPECT_FALSE(link.SendPacket(buffer.data(), 14));
}

// One thread exchanges without a break while the other closes and reopens 200 times; the driver
// counts calls that run into each other, and that count must stay 0.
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
            // The results are ignored on purpose: a close can come at any moment, so both success
            // and failure are normal here.
            link.SendPacket(frame.data(), 526);
            link.ReceiveReply(reply.data(), 14, 0);
        }
    });
    for (int i = 0; i < 200; ++i) {
        link.CloseDevice();
        link.OpenDevice();
    }
    stop = true;
    // The worker has to be finished before the driver's counter is read and before the link and
    // driver go out of scope.
    worker.join();
    link.CloseDevice();
    EXPECT_EQ(driver.overlaps, 0);
}

// On the steady clock, wherever the pieces of a send are paced, they stay the same pieces, a
// pause apart, with the last one told as such.
TEST(UsbLinkConcurrency, APacedSendKeepsItsPiecesAndPauses) {
    ScriptedDriver driver;
    UsbLink link(driver, SystemClock());
    ASSERT_TRUE(link.OpenDevice());
    driver.calls.clear();
    const std::vector<std::uint8_t> frame(526, 0x5A);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(link.SendPacket(frame.data(), 526));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(8) - Pacer::kPauseAbsorbs);
    std::vector<std::size_t> sizes;
    for (const auto& c : driver.calls) {
        if (c.name == "Write") sizes.push_back(c.size);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 64, 64, 64, 64, 64, 64, 64, 14}));
    EXPECT_EQ(driver.last_pieces, (std::vector<bool>{false, false, false, false, false, false, false, false, true}));
    EXPECT_EQ(driver.sent, frame);
}

// The token reaches the send through the clock alone: the link knows nothing of it and fails
// because its pause is cut short.
TEST(UsbLinkConcurrency, ACancelEndsAPacedSendWithinAPause) {
    ScriptedDriver driver;
    CancelToken token;
    CancellableClock clock(SystemClock(), token);
    UsbLink link(driver, clock);
    ASSERT_TRUE(link.OpenDevice());
    driver.calls.clear();
    const std::vector<std::uint8_t> long_send(64 * 400, 1);  // 399 pauses
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        token.Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(link.SendPacket(long_send.data(), static_cast<std::uint32_t>(long_send.size())));
    // 399 pauses of 1 ms would take about 400 ms, so ending within 300 ms shows that the cancel at
    // 20 ms took effect, with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    canceller.join();
    EXPECT_LT(driver.Count("Write"), 300u);
    // The last-piece mark belongs to the 400th chunk, which a cancelled send must not reach, so no
    // piece may carry it.
    EXPECT_TRUE(std::none_of(driver.last_pieces.begin(), driver.last_pieces.end(), [](bool last) { return last; }));
}

// Links on the steady clock, each with a driver of its own, opened one by one: what the process
// counts as its open devices.
struct OpenLinks {
    // Declared before the links, so destroyed after them: a link refers to its driver for as long
    // as it lives. The unique_ptrs keep both at fixed addresses while the vectors grow.
    std::vector<std::unique_ptr<ScriptedDriver>> drivers;
    std::vector<std::unique_ptr<UsbLink>> links;
    bool OneMore() {
        drivers.push_back(std::make_unique<ScriptedDriver>());
        links.push_back(std::make_unique<UsbLink>(*drivers.back(), SystemClock()));
        return links.back()->OpenDevice();
    }
};

// With many devices open, the steady clock's sleeps let the kernel wake threads together; with
// few, a single device's pauses end to the microsecond.
TEST(TimerSlack, TheSteadyClockSleepsLooselyOnlyWhileManyDevicesAreOpen) {
    // In a thread of its own: the slack is the thread's.
    std::thread([] {
        // The sleep goes first so that the reading reflects how many devices are open now. The
        // kernel reports the calling thread's slack in nanoseconds: 1000 is one microsecond, 50000
        // is fifty.
        const auto slack_after_a_sleep = [] {
            SystemClock().SleepMs(1);
            return prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        };
        EXPECT_EQ(slack_after_a_sleep(), 1000);
        OpenLinks open;
        // Runs one past the threshold to test both sides of it: with exactly kCrowdFrom devices
        // open the slack is still 1000, with one more it is 50000.
        for (int i = 1; i <= kCrowdFrom + 1; ++i) {
            ASSERT_TRUE(open.OneMore());
            EXPECT_EQ(slack_after_a_sleep(), i > kCrowdFrom ? 50000 : 1000) << i << " open";
        }
        open.links.back()->CloseDevice();
        EXPECT_EQ(slack_after_a_sleep(), 1000);
        // A failed open counts for nothing.
        open.drivers.back()->open_status = DriverStatus::DeviceNotFound;
        EXPECT_FALSE(open.links.back()->OpenDevice());
        EXPECT_EQ(slack_after_a_sleep(), 1000);
    }).join();
}

// With many devices open, one thread paces the steps of all; with few, each device's own thread.
// A clock made of the steady one (a cancel's, say) paces its sends as the steady clock does.
TEST(GridPacing, TheSteadyClockPacesOnItsOwnThreadOnlyWhileManyDevicesAreOpen) {
    CancelToken token;
    CancellableClock cancellable(SystemClock(), token);
    EXPECT_EQ(&cancellable.pacer(), &SystemClock().pacer());
    const auto steps_on_the_caller = [](Clock& clock) {
        const auto caller = std::this_thread::get_id();
        std::vector<bool> on_caller;
        EXPECT_TRUE(clock.pacer().Run(1, 4, [&](std::uint32_t, bool) {
            on_caller.push_back(std::this_thread::get_id() == caller);
            return Pacer::Step::Done;
        }));
        return on_caller;
    };
    OpenLinks open;
    for (int i = 1; i <= kCrowdFrom + 1; ++i) ASSERT_TRUE(open.OneMore());
    EXPECT_EQ(steps_on_the_caller(SystemClock()), (std::vector<bool>{false, false, false, true}));
    EXPECT_EQ(steps_on_the_caller(cancellable), (std::vector<bool>{false, false, false, true}));
    open.links.back()->CloseDevice();
    EXPECT_EQ(steps_on_the_caller(SystemClock()), (std::vector<bool>{true, true, true, true}));
}

}  // namespace
}  // namespace ff

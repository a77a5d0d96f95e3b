#include "device/write_estimate.h"

#include <gtest/gtest.h>

#include "link/frames.h"
#include "link/usb_link.h"
#include "sim/sim_bus.h"
#include "support/fake_clock.h"

namespace ff {
namespace {

using Line = ExchangeTiming::Line;

TEST(WriteEstimate, OneExchangeIsPacedByThePiecesOrByTheLine) {
    struct Case {
        const char* what;
        std::uint32_t request_bytes;
        Line line;
        std::uint32_t device_ms;
        std::uint64_t us;
    };
    for (const Case& c : std::vector<Case>{
             // No time on the way: the eight pauses between a block frame's nine pieces, then the device.
             {"block, no line", 526, {0, 0, 0}, 3, 8000 + 3000},
             {"erase, no line", 14, {0, 0, 0}, 21, 21000},
             // 9600 baud, 10 bits a byte: the line is slower than the pieces; 526 bytes there, 14 back,
             // then the latency timer: 540 bytes of 1041.666 us and 1 ms.
             {"block at 9600", 526, {9600, 10, 1}, 0, 563500},
             // 3 Mbaud: the pieces are slower; the last one, 14 bytes, leaves 8 ms after the first.
             {"block at 3 Mbaud", 526, {3000000, 10, 1}, 0, (8000000 + 2 * 14 * 3333 + 1000000 + 500) / 1000},
         }) {
        EXPECT_EQ(ExchangeMicroseconds(c.request_bytes, 14, c.line, c.device_ms), c.us) << c.what;
    }
}

TEST(WriteEstimate, CountsEveryEraseAndBlockAndSaysWhatItLeftOut) {
    WritePlan plan;
    plan.sectors = {4, 5};
    plan.blocks = 16;
    ExchangeTiming timing;
    EXPECT_FALSE(EstimateWriteTime(plan, timing)) << "nothing known: no figure";

    timing.line = Line{};
    timing.device = ExchangeTiming::DeviceTimes{1, 20, 2};
    const auto simulated = EstimateWriteTime(plan, timing);
    ASSERT_TRUE(simulated);
    EXPECT_EQ(simulated->ms, 2u * 21 + 16u * (8 + 3));
    EXPECT_TRUE(simulated->device_times_counted);

    timing.device.reset();
    const auto bridge = EstimateWriteTime(plan, timing);
    ASSERT_TRUE(bridge);
    EXPECT_EQ(bridge->ms, 16u * 8);
    EXPECT_FALSE(bridge->device_times_counted);
}

TEST(WriteEstimate, ASimulatedDeviceGivesItsScenarioTimes) {
    testing_support::FakeClock clock;
    sim::SimBus bus{clock};
    sim::DeviceConfig config;
    config.timing = {1, 20, 2};
    bus.AddDevice(config);
    UsbLink link{bus, clock};
    EXPECT_FALSE(link.Timing().line) << "no device open";
    ASSERT_TRUE(link.OpenDevice());
    const ExchangeTiming timing = link.Timing();
    ASSERT_TRUE(timing.line && timing.device);
    EXPECT_EQ(timing.line->baud, 0u);
    EXPECT_EQ(timing.device->reply_ms, 1u);
    EXPECT_EQ(timing.device->erase_ms, 20u);
    EXPECT_EQ(timing.device->write_block_ms, 2u);
}

}  // namespace
}  // namespace ff

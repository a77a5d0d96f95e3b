// A write plan against the job it plans: the same payload written into a simulated device sends
// exactly the erases and blocks the plan names, with the plan's commands.
#include "flash/write_plan.h"

#include <gtest/gtest.h>

#include "flash/write_firmware.h"
#include "image/demo_image.h"
#include "sim/sim_bus.h"
#include "support/direct_host.h"
#include "support/fake_clock.h"

namespace ff {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Sent {
    std::vector<int> erased;  // sectors, in order
    std::uint32_t blocks = 0;
    std::set<std::uint16_t> codes;
    std::size_t all_ff_reports = 0;
};

// Writes `payload` with a real job into a simulated device with `config`.
Sent WriteWithAJob(const sim::DeviceConfig& config, const Bytes& payload, const char* image_type) {
    testing_support::FakeClock clock{1000, 1};
    sim::SimBus bus{clock};
    const sim::Device& device = bus.AddDevice(config);
    UsbLink link{bus, clock};
    testing_support::DirectHost host;
    testing_support::RecordingTones tones;
    TFirmwareVersion loader;
    loader.Parse(config.loader_version);
    loader.PartId = config.part_id;
    TWriteFirmware job(link, host, clock, tones);
    EXPECT_TRUE(link.OpenDevice());
    job.SetJob(payload, loader, image_type);
    job.Execute();
    link.CloseDevice();
    EXPECT_TRUE(job.Succeeded);
    Sent sent;
    for (const auto& request : device.Requests()) {
        const TPacketHeader h = ReadHeader(request.data());
        sent.codes.insert(h.Code);
        if (h.Code == cmdEraseA || h.Code == cmdEraseB) sent.erased.push_back(h.Sector);
        if (h.Code == cmdWriteA || h.Code == cmdWriteB) ++sent.blocks;
    }
    sent.all_ff_reports = host.Count(WorkerLineKind::AllFfBlock);
    return sent;
}

TEST(WritePlan, NamesWhatTheJobSends) {
    struct Case {
        const char* what;
        std::string loader_version;
        std::uint32_t part_id;
        const char* image_type;
        Bytes payload;
        std::string_view map;
        char command_set;
        int first_sector;
    };
    Bytes holes(3 * 4096, 0x55);                  // sectors 4, 5 and 6 of the 28-sector map
    std::fill_n(holes.begin() + 4096, 4096, 0xFF);  // sector 5 erased
    std::fill_n(holes.begin() + 8192, 512, 0xFF);   // one erased block in sector 6
    Bytes ends_inside_a_block(4096 + 100, 0xFF);    // one erased sector, then 100 bytes of 0xFF and zero fill
    const std::vector<Case> cases = {
        {"the demo image", "BOOT-1.4", sim::kDefaultPartId, "PRMA", DemoPayload(), "28-sector", 'B', 4},
        {"an older loader", "BOOT-1.3", sim::kDefaultPartId, "PRMA", Bytes(100, 1), "28-sector", 'A', 4},
        {"erased sector and block", "BOOT-1.4", sim::kDefaultPartId, "PRMA", holes, "28-sector", 'B', 4},
        {"zero fill after 0xFF", "BOOT-1.4", sim::kDefaultPartId, "PRMA", ends_inside_a_block, "28-sector", 'B', 4},
        {"an XA loader", "BOOT-1.4XA", sim::kDefaultPartId, "SOLO", Bytes(40000, 7), "27-sector", 'A', 4},
        {"LPC17xx 512 KB", "BOOT-1.4", 0x26013F37, "SOLO", Bytes(8192, 9), "30-sector", 'B', 10},
        {"LPC17xx 256 KB", "BOOT-1.4", 0x25011723, "SOLO", Bytes(70000, 3), "22-sector", 'B', 10},
    };
    for (const Case& c : cases) {
        sim::DeviceConfig config;
        config.loader_version = c.loader_version;
        config.part_id = c.part_id;
        TFirmwareVersion loader;
        loader.Parse(c.loader_version);
        loader.PartId = c.part_id;
        const WritePlan plan = PlanWrite(loader, c.image_type, c.payload);
        const Sent sent = WriteWithAJob(config, c.payload, c.image_type);

        EXPECT_EQ(plan.sector_map, c.map) << c.what;
        EXPECT_EQ(plan.command_set, c.command_set) << c.what;
        EXPECT_EQ(plan.sectors, sent.erased) << c.what;
        EXPECT_EQ(plan.blocks, sent.blocks) << c.what;
        EXPECT_EQ(plan.bytes, plan.blocks * kBlockSize) << c.what;
        EXPECT_EQ(plan.all_ff_blocks, sent.all_ff_reports) << c.what;
        EXPECT_EQ(sent.codes, (std::set<std::uint16_t>{plan.erase_command, plan.write_command})) << c.what;
        ASSERT_EQ(plan.read_only_sectors.size(), static_cast<std::size_t>(c.first_sector)) << c.what;
        // Every sector of the map is read-only, written or skipped, once.
        std::vector<int> all = plan.read_only_sectors;
        all.insert(all.end(), plan.sectors.begin(), plan.sectors.end());
        all.insert(all.end(), plan.skipped_sectors.begin(), plan.skipped_sectors.end());
        std::sort(all.begin(), all.end());
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.front(), 0) << c.what;
        EXPECT_EQ(std::adjacent_find(all.begin(), all.end(), [](int a, int b) { return b != a + 1; }), all.end())
            << c.what;
    }
}

TEST(WritePlan, TakesThePayloadAsTheJobDoesPastItsBuffer) {
    TFirmwareVersion loader;
    loader.Parse("BOOT-1.4");
    loader.PartId = 0x26013F37;  // the 30-sector map ends at 512 KB
    const WritePlan cut = PlanWrite(loader, "SOLO", Bytes(kWorkerImageSize + 4096, 0x11));
    const WritePlan whole = PlanWrite(loader, "SOLO", Bytes(kWorkerImageSize, 0x11));
    EXPECT_EQ(cut.sectors, whole.sectors);
    EXPECT_EQ(cut.blocks, whole.blocks);
}

}  // namespace
}  // namespace ff

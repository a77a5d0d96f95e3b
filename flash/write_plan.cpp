#include "flash/write_plan.h"

#include <algorithm>

#include "flash/write_firmware.h"
#include "link/frames.h"

namespace ff {

WritePlan PlanWrite(const TFirmwareVersion& loader, std::string_view image_type,
                    std::span<const std::uint8_t> payload) {
    const JobGeometry geometry = SelectSectorMap(loader);
    const FlashCommandSet set = SelectFlashCommandSet(loader, image_type);
    WritePlan plan;
    plan.sector_map = geometry.name;
    plan.command_set = set.name;
    plan.erase_command = set.erase;
    plan.write_command = set.write;
    for (int n = 0; n < geometry.first_sector; ++n) plan.read_only_sectors.push_back(n);
    const auto kept = payload.first(std::min(payload.size(), kWorkerImageSize));
    plan.sectors = SectorsWithPayloadData(geometry, kept);
    for (int n = geometry.first_sector; n <= geometry.last_sector; ++n) {
        if (!std::ranges::binary_search(plan.sectors, n)) plan.skipped_sectors.push_back(n);
    }
    for (int n : plan.sectors) {
        const SectorInfo& sector = geometry.map[static_cast<std::size_t>(n)];
        plan.blocks += geometry.BlockCount(n);
        plan.bytes += sector.size;
        const std::size_t offset = geometry.PayloadOffset(n);
        for (std::size_t block = 0; block < sector.size; block += kBlockSize) {
            // Past the payload the job writes zeros, which are not 0xFF.
            const std::size_t from = offset + block;
            if (from + kBlockSize > kept.size()) continue;
            const auto bytes = kept.subspan(from, kBlockSize);
            if (std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0xFF; })) ++plan.all_ff_blocks;
        }
    }
    return plan;
}

}  // namespace ff

#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "flash/sector_maps.h"
#include "image/firmware_version.h"

namespace ff {

// What a write job would do with a payload on a device with a given loader, sector by sector,
// decided by the same rules as the job itself (TWriteFirmware), without a device.
struct WritePlan {
    std::string_view sector_map;         // "28-sector", ...
    char command_set = 'A';
    std::uint16_t erase_command = 0;
    std::uint16_t write_command = 0;
    std::vector<int> read_only_sectors;  // below the first writable sector: never erased or written
    std::vector<int> sectors;            // erased, then written block by block, in this order
    std::vector<int> skipped_sectors;    // writable, but empty or past the payload: left as they are
    std::uint32_t blocks = 0;            // 512-byte block writes
    std::uint32_t bytes = 0;             // of the sectors written, the zero fill past the payload included
    std::uint32_t all_ff_blocks = 0;     // blocks of only 0xFF, written and reported one by one
};

// The payload is taken as the job takes it: zero-filled to the end of its last sector, cut at the
// job's 512 KB buffer.
WritePlan PlanWrite(const TFirmwareVersion& loader, std::string_view image_type,
                    std::span<const std::uint8_t> payload);

}  // namespace ff

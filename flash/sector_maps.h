#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/firmware_version.h"

namespace ff {

struct SectorInfo {
    std::uint32_t start;
    std::uint32_t size;
};

// A chip's flash layout and which part of it a job may write.
struct JobGeometry {
    std::span<const SectorInfo> map;
    std::string_view name;  // "22-sector", "27-sector", ...
    int first_sector = 0;   // sectors below this are read-only to us
    int last_sector = 0;    // last sector of the map

    std::uint32_t BaseAddress() const { return static_cast<std::uint32_t>(first_sector) * 4096u; }
    // Offset into the payload of sector n's first byte.
    std::uint32_t PayloadOffset(int n) const { return map[n].start - BaseAddress(); }
    std::uint32_t BlockCount(int n) const { return map[n].size / 512u; }
    // Payload bytes that fit between the base address and the end of the map.
    std::uint32_t Capacity() const;
};

std::span<const SectorInfo> SectorMap22();
std::span<const SectorInfo> SectorMap27();
std::span<const SectorInfo> SectorMap28();
std::span<const SectorInfo> SectorMap30();

// NXP LPC17xx part identifications, by flash size.
bool IsLpc17xx256k(std::uint32_t part_id);
bool IsLpc17xx512k(std::uint32_t part_id);
inline bool IsLpc17xx(std::uint32_t part_id) {
    return IsLpc17xx256k(part_id) || IsLpc17xx512k(part_id);
}

// Picks the map from the loader's part identification and version suffix.
JobGeometry SelectSectorMap(const TFirmwareVersion& loader);

struct FlashCommandSet {
    std::uint16_t erase;
    std::uint16_t write;
    char name;  // 'A' or 'B'
};

// Erase and write codes of a job, from the loader's record and the type of the image written.
FlashCommandSet SelectFlashCommandSet(const TFirmwareVersion& loader, std::string_view image_type);

}  // namespace ff

namespace ff {

// True when any 32-bit word of `bytes` is not 0xFFFFFFFF: an erased sector needs no writing.
bool SectorBytesHoldData(std::span<const std::uint8_t> bytes);

// Sector numbers in order as runs: "4-16" for a run, "4-6, 9" for gaps; empty for none.
std::string SectorRangesText(const std::vector<int>& sectors);

// Sectors from first to last that a write of `payload` would erase and write: those whose bytes
// (payload, zero-filled to the sector's end) are not all 0xFF and start inside the payload.
std::vector<int> SectorsWithPayloadData(const JobGeometry& geometry,
                                        std::span<const std::uint8_t> payload);

}  // namespace ff

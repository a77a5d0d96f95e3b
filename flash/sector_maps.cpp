#include "flash/sector_maps.h"

#include <algorithm>
#include <array>

#include "link/frames.h"

namespace ff {
namespace {

constexpr std::uint32_t k4K = 0x1000;
constexpr std::uint32_t k32K = 0x8000;

// Builds a contiguous map from runs of (count, size).
template <std::size_t N>
constexpr std::array<SectorInfo, N> Contiguous(std::initializer_list<std::pair<int, std::uint32_t>> runs) {
    std::array<SectorInfo, N> map{};
    std::size_t i = 0;
    std::uint32_t address = 0;
    for (const auto& [count, size] : runs) {
        for (int k = 0; k < count; ++k) {
            // More sectors than N would index past the array and fail to compile; fewer would
            // leave a zero last entry, which the end-address asserts below catch.
            map[i++] = {address, size};
            address += size;
        }
    }
    return map;
}

constexpr auto kMap22 = Contiguous<22>({{16, k4K}, {6, k32K}});
constexpr auto kMap27 = Contiguous<27>({{8, k4K}, {14, k32K}, {5, k4K}});
constexpr auto kMap28 = Contiguous<28>({{8, k4K}, {14, k32K}, {6, k4K}});
constexpr auto kMap30 = Contiguous<30>({{16, k4K}, {14, k32K}});

static_assert(kMap22.back().start + kMap22.back().size == 0x40000);
static_assert(kMap27.back().start + kMap27.back().size == 0x7D000);
static_assert(kMap28.back().start + kMap28.back().size == 0x7E000);
static_assert(kMap30.back().start + kMap30.back().size == 0x80000);

constexpr std::array<std::uint32_t, 3> kLpc17xx256k = {0x25011723, 0x26013733, 0x26013F33};
constexpr std::array<std::uint32_t, 5> kLpc17xx512k = {0x25013F37, 0x25113737, 0x26012837,
                                                       0x26013F37, 0x26113F37};

}  // namespace

std::span<const SectorInfo> SectorMap22() { return kMap22; }
std::span<const SectorInfo> SectorMap27() { return kMap27; }
std::span<const SectorInfo> SectorMap28() { return kMap28; }
std::span<const SectorInfo> SectorMap30() { return kMap30; }

std::uint32_t JobGeometry::Capacity() const {
    const SectorInfo& last = map[static_cast<std::size_t>(last_sector)];
    // For the 22-sector map this is 0x40000 - 0xA000 = 0x36000 bytes.
    return last.start + last.size - BaseAddress();
}

bool IsLpc17xx256k(std::uint32_t part_id) {
    return std::ranges::find(kLpc17xx256k, part_id) != kLpc17xx256k.end();
}

bool IsLpc17xx512k(std::uint32_t part_id) {
    return std::ranges::find(kLpc17xx512k, part_id) != kLpc17xx512k.end();
}

JobGeometry SelectSectorMap(const TFirmwareVersion& loader) {
    // The part identification is tested before the suffix, so a listed LPC17xx part keeps its own
    // map even with the suffix XA.
    if (IsLpc17xx256k(loader.PartId)) return {kMap22, "22-sector", 10, 21};
    if (IsLpc17xx512k(loader.PartId)) return {kMap30, "30-sector", 10, 29};
    if (loader.Suffix == "XA" || loader.Suffix == "XB") return {kMap27, "27-sector", 4, 26};
    return {kMap28, "28-sector", 4, 27};
}

FlashCommandSet SelectFlashCommandSet(const TFirmwareVersion& loader, std::string_view image_type) {
    constexpr FlashCommandSet kSetA{cmdEraseA, cmdWriteA, 'A'};
    constexpr FlashCommandSet kSetB{cmdEraseB, cmdWriteB, 'B'};
    if (IsLpc17xx(loader.PartId)) return kSetB;
    // On parts outside the LPC17xx lists, a PRMA image gets set B from loader number 104 up; with
    // 103 it gets set A.
    if (image_type == "PRMA" && loader.Number >= 104) return kSetB;
    return kSetA;
}

}  // namespace ff

namespace ff {

bool SectorBytesHoldData(std::span<const std::uint8_t> bytes) {
    // Byte by byte gives the same answer as comparing 32-bit words with 0xFFFFFFFF.
    return std::ranges::any_of(bytes, [](std::uint8_t b) { return b != 0xFF; });
}

std::string SectorRangesText(const std::vector<int>& sectors) {
    std::string text;
    for (std::size_t i = 0; i < sectors.size();) {
        std::size_t j = i;
        while (j + 1 < sectors.size() && sectors[j + 1] == sectors[j] + 1) ++j;
        if (!text.empty()) text += ", ";
        text += std::to_string(sectors[i]);
        if (j > i) text += "-" + std::to_string(sectors[j]);
        i = j + 1;
    }
    return text;
}

std::vector<int> SectorsWithPayloadData(const JobGeometry& geometry,
                                        std::span<const std::uint8_t> payload) {
    std::vector<int> sectors;
    for (int n = geometry.first_sector; n <= geometry.last_sector; ++n) {
        const std::size_t offset = geometry.PayloadOffset(n);
        if (offset >= payload.size()) break;
        const std::size_t size = geometry.map[static_cast<std::size_t>(n)].size;
        // With a 0x1800-byte payload on the 27-sector map, sector 5 starts at offset 0x1000 and
        // has 0x800 of its 0x1000 bytes, so it is listed even if those are all 0xFF. Sector 6, at
        // 0x2000, ends the loop.
        const auto in_payload = payload.subspan(offset, std::min(size, payload.size() - offset));
        // Bytes past the payload are zero fill, which is data.
        if (in_payload.size() < size || SectorBytesHoldData(in_payload)) sectors.push_back(n);
    }
    return sectors;
}

}  // namespace ff

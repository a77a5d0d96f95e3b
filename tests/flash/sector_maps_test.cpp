/*
 * Checks how a loader's part id and version suffix choose among four sector maps, and which erase
 * and write commands go with the loader. Loader() builds the version that SelectSectorMap and
 * SelectFlashCommandSet both take; the JobGeometry from the former turns sector numbers into flash
 * addresses, payload offsets and block counts. No device or link takes part, so each result
 * follows from literal inputs. The expected numbers depend on one another: a capacity is the end
 * of the map minus the start of its first writable sector.
 */
#include "flash/sector_maps.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/case_name.h"

#include "image/demo_image.h"
#include "link/frames.h"

namespace ff {
namespace {

// Fields are filled by position, so a change of their order in TFirmwareVersion must be followed
// here. With a PRMA image and no listed part id, the default 104 gets command set B, while 103
// gets A.
TFirmwareVersion Loader(std::uint32_t part_id, const char* suffix, std::uint16_t number = 104) {
    return {"", suffix, number, part_id};
}

// The first two fields are the input, the rest the expected geometry. capacity runs from base to
// the end of the map: for 30 sectors, 0x80000 - 0xA000 = 483328.
struct SelectionCase {
    std::uint32_t part_id;
    const char* suffix;
    std::size_t sectors;
    int first;
    int last;
    std::uint32_t base;
    std::uint32_t capacity;
};

class MapSelection : public testing::TestWithParam<SelectionCase> {};

TEST_P(MapSelection, PicksMapAndGeometry) {
    const SelectionCase& c = GetParam();
    const JobGeometry g = SelectSectorMap(Loader(c.part_id, c.suffix));
    EXPECT_EQ(g.map.size(), c.sectors);
    EXPECT_EQ(g.first_sector, c.first);
    EXPECT_EQ(g.last_sector, c.last);
    EXPECT_EQ(g.last_sector, static_cast<int>(g.map.size()) - 1);
    EXPECT_EQ(g.BaseAddress(), c.base);
    // Ties the base address to the map's own entry, so the two cannot drift apart.
    EXPECT_EQ(g.map[static_cast<std::size_t>(g.first_sector)].start, c.base);
    EXPECT_EQ(g.Capacity(), c.capacity);
}

// A listed part id wins over the suffix: 0x26013F37 keeps its 30 sectors even with XB. With
// another id the suffix decides by exact match: XA and XB give 27 sectors, while xa, XAB and an
// empty suffix fall to 28.
INSTANTIATE_TEST_SUITE_P(
    AllRows, MapSelection,
    testing::Values(SelectionCase{0x25011723, "XA", 22, 10, 21, 0xA000, 221184},
                    SelectionCase{0x26013733, "", 22, 10, 21, 0xA000, 221184},
                    SelectionCase{0x26013F33, "", 22, 10, 21, 0xA000, 221184},
                    SelectionCase{0x25013F37, "", 30, 10, 29, 0xA000, 483328},
                    SelectionCase{0x25113737, "", 30, 10, 29, 0xA000, 483328},
                    SelectionCase{0x26012837, "", 30, 10, 29, 0xA000, 483328},
                    SelectionCase{0x26013F37, "XB", 30, 10, 29, 0xA000, 483328},
                    SelectionCase{0x26113F37, "", 30, 10, 29, 0xA000, 483328},
                    SelectionCase{0, "XA", 27, 4, 26, 0x4000, 495616},
                    SelectionCase{0, "XB", 27, 4, 26, 0x4000, 495616},
                    SelectionCase{0x12345678, "XB", 27, 4, 26, 0x4000, 495616},
                    SelectionCase{0, "xa", 28, 4, 27, 0x4000, 499712},
                    SelectionCase{0, "XAB", 28, 4, 27, 0x4000, 499712},
                    SelectionCase{0, "", 28, 4, 27, 0x4000, 499712}),
    [](const auto& row) {
        char part[40];
        std::snprintf(part, sizeof part, "part %08X loader %s", static_cast<unsigned>(row.param.part_id),
                      row.param.suffix);
        // The text in part has spaces, which gtest does not accept in a parameter name, so
        // CaseName makes the name from it.
        return testing_support::CaseName(row.index, part);
    });

TEST(SectorMaps, AreContiguousWithTheTabledSizes) {
    struct Expect {
        std::span<const SectorInfo> map;
        std::uint32_t end;
        // Pairs of sector count and sector size, in address order from 0. For the 27-sector map: 8
        // * 0x1000 + 14 * 0x8000 + 5 * 0x1000 = 0x7D000.
        std::vector<std::pair<int, std::uint32_t>> runs;
    };
    const std::vector<Expect> expected = {
        {SectorMap27(), 0x7D000, {{8, 0x1000}, {14, 0x8000}, {5, 0x1000}}},
        {SectorMap28(), 0x7E000, {{8, 0x1000}, {14, 0x8000}, {6, 0x1000}}},
        {SectorMap30(), 0x80000, {{16, 0x1000}, {14, 0x8000}}},
        {SectorMap22(), 0x40000, {{16, 0x1000}, {6, 0x8000}}},
    };
    for (const Expect& e : expected) {
        std::uint32_t address = 0;
        std::size_t i = 0;
        for (const auto& [count, size] : e.runs) {
            for (int k = 0; k < count; ++k, ++i) {
                // Must be fatal: a map shorter than its runs would otherwise be indexed past its
                // end.
                ASSERT_LT(i, e.map.size());
                EXPECT_EQ(e.map[i].start, address);
                EXPECT_EQ(e.map[i].size, size);
                address += size;
            }
        }
        // Catches a map with more sectors than the runs describe.
        EXPECT_EQ(i, e.map.size());
        EXPECT_EQ(address, e.end);
    }
    // Spot checks against the table.
    EXPECT_EQ(SectorMap28()[27].start, 0x7D000u);
    EXPECT_EQ(SectorMap30()[16].start, 0x10000u);
    EXPECT_EQ(SectorMap27()[10].start, 0x18000u);
}

TEST(JobGeometry, PayloadPlacement) {
    const JobGeometry g30 = SelectSectorMap(Loader(0x26013F37, ""));
    EXPECT_EQ(g30.PayloadOffset(10), 0u);
    // Sector 16 starts at 0x10000 and the payload at 0xA000, hence 0x6000. The block counts are
    // sector size over 512: 0x1000 gives 8, 0x8000 gives 64.
    EXPECT_EQ(g30.PayloadOffset(16), 0x6000u);
    EXPECT_EQ(g30.BlockCount(10), 8u);
    EXPECT_EQ(g30.BlockCount(16), 64u);
    for (const JobGeometry& g : {g30, SelectSectorMap(Loader(0x25011723, "")),
                                 SelectSectorMap(Loader(0, "XA")), SelectSectorMap(Loader(0, ""))}) {
        const SectorInfo& last = g.map[static_cast<std::size_t>(g.last_sector)];
        // From the base to its end, each map must fit in 512 KB. The 28-sector map comes closest,
        // with 499712 bytes.
        EXPECT_LE(last.start + last.size - g.BaseAddress(), 524288u);
    }
}

TEST(JobGeometry, DemoPayloadCoversSectorsFourToSixteen) {
    const auto payload = DemoPayload();
    // The 28- and 27-sector maps differ only in their tail, so both suffixes must give the same
    // list.
    for (const char* suffix : {"", "XA"}) {
        const JobGeometry g = SelectSectorMap(Loader(0, suffix));
        std::vector<int> expected;
        for (int n = 4; n <= 16; ++n) expected.push_back(n);
        EXPECT_EQ(SectorsWithPayloadData(g, payload), expected);
        EXPECT_EQ(g.map[16].start + g.map[16].size, 0x50000u);
        EXPECT_EQ(g.map[16].start + g.map[16].size - g.BaseAddress(), payload.size());
    }
}

TEST(JobGeometry, ErasedSectorsHoldNoDataButZeroFillDoes) {
    const JobGeometry g = SelectSectorMap(Loader(0, ""));
    // 12298 bytes: three full 4096-byte sectors and ten bytes of a fourth. Sectors from 8 on get
    // no payload byte and are not listed.
    std::vector<std::uint8_t> payload(3 * 4096 + 10, 0xFF);
    payload[0] = 0;  // sector 4 holds data, 5 and 6 are erased, 7 is partly zero fill
    EXPECT_EQ(SectorsWithPayloadData(g, payload), (std::vector<int>{4, 7}));
    EXPECT_FALSE(SectorBytesHoldData(std::vector<std::uint8_t>(4096, 0xFF)));
    // One byte other than 0xFF is enough, and the span need not be a whole sector.
    EXPECT_TRUE(SectorBytesHoldData(std::vector<std::uint8_t>{0xFF, 0xFE}));
}

TEST(FlashCommandSet, SetBForLpc17xxOrNewPrmaLoaders) {
    for (std::uint32_t id : {0x25011723u, 0x25013F37u, 0x25113737u, 0x26012837u, 0x26013733u,
                             0x26013F33u, 0x26013F37u, 0x26113F37u}) {
        // Loader number 0 and image type SOLO would each rule out set B for an unlisted part, so
        // only the part id can give it here.
        const FlashCommandSet set = SelectFlashCommandSet(Loader(id, "", 0), "SOLO");
        EXPECT_EQ(set.erase, cmdEraseB) << std::hex << id;
        EXPECT_EQ(set.write, cmdWriteB);
    }
    EXPECT_EQ(SelectFlashCommandSet(Loader(0, "", 104), "PRMA").name, 'B');
    EXPECT_EQ(SelectFlashCommandSet(Loader(0, "", 103), "PRMA").name, 'A');
    EXPECT_EQ(SelectFlashCommandSet(Loader(0, "", 104), "SOLO").name, 'A');
    EXPECT_EQ(SelectFlashCommandSet(Loader(0, "", 104), "prma").name, 'A');
    const FlashCommandSet a = SelectFlashCommandSet(Loader(0, "", 0), "PRMA");
    EXPECT_EQ(a.erase, cmdEraseA);
    EXPECT_EQ(a.write, cmdWriteA);
}

}  // namespace
}  // namespace ff

#include "link/checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace ff {
namespace {

TEST(Checksum16, SumsLittleEndianWordsWithEndAroundCarry) {
    const std::uint8_t none[1] = {0};
    EXPECT_EQ(Checksum16(none, 0), 0);
    const std::uint8_t words[] = {0x34, 0x12, 0x01, 0x00};
    EXPECT_EQ(Checksum16(words, 4), 0x1235);
    // 0xFFFF + 0x0001 wraps to 0 and the carry comes back in: 1, not 0 and not complemented.
    const std::uint8_t wrap[] = {0xFF, 0xFF, 0x01, 0x00};
    EXPECT_EQ(Checksum16(wrap, 4), 0x0001);
    const std::uint8_t all_ones[] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(Checksum16(all_ones, 4), 0xFFFF);
}

TEST(Checksum16, OddByteIsALowHalfWord) {
    const std::uint8_t bytes[] = {0x01, 0x02, 0x80};
    EXPECT_EQ(Checksum16(bytes, 3), 0x0281);
    EXPECT_EQ(Checksum16(bytes, 1), 0x0001);
}

TEST(Checksum16, CoversOnlyTheCountGiven) {
    std::vector<std::uint8_t> data(70000, 0x11);
    // A caller with 70000 bytes passes 70000 mod 65536 = 4464, and only those are covered.
    EXPECT_EQ(Checksum16(data.data(), static_cast<std::uint16_t>(data.size())),
              Checksum16(data.data(), 4464));
    EXPECT_EQ(Checksum16(data.data(), 4464), static_cast<std::uint16_t>(0x1111 * 2232 % 0xFFFF));
}

TEST(Checksum16, ExcludingAFieldTakesItAsZero) {
    const std::uint8_t with_field[] = {1, 0, 0xAB, 0xCD, 2, 0};
    const std::uint8_t zeroed[] = {1, 0, 0, 0, 2, 0};
    EXPECT_EQ(Checksum16ExcludingField(with_field, 6, 2), Checksum16(zeroed, 6));
    // A field beyond the covered bytes changes nothing.
    EXPECT_EQ(Checksum16ExcludingField(with_field, 1, 4), 1);
}

// The sum as the protocol defines it, a word at a time with the carry brought back in at once.
std::uint16_t ByCarryingEachWord(const std::vector<std::uint8_t>& data, std::size_t count, std::size_t skip_from,
                                 std::size_t skip_to) {
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < count; i += 2) {
        const std::uint8_t lo = i >= skip_from && i < skip_to ? 0 : data[i];
        const std::uint8_t hi = i + 1 >= count || (i + 1 >= skip_from && i + 1 < skip_to) ? 0 : data[i + 1];
        const auto word = static_cast<std::uint16_t>(lo | hi << 8);
        sum = static_cast<std::uint16_t>(sum + word);
        if (sum < word) sum = static_cast<std::uint16_t>(sum + 1);
    }
    return sum;
}

TEST(Checksum16, MatchesTheSumCarriedWordByWord) {
    std::mt19937 random(7);
    // Random bytes, bytes of 0xFF (every word carries) and zeros, at lengths around a block's.
    for (const int fill : {-1, 0xFF, 0}) {
        std::vector<std::uint8_t> data(600);
        for (auto& b : data) b = static_cast<std::uint8_t>(fill < 0 ? random() : static_cast<unsigned>(fill));
        for (const std::size_t count : {0, 1, 2, 13, 14, 15, 511, 512, 525, 526, 527, 600}) {
            SCOPED_TRACE(testing::Message() << "fill " << fill << ", count " << count);
            EXPECT_EQ(Checksum16(data.data(), static_cast<std::uint16_t>(count)),
                      ByCarryingEachWord(data, count, 0, 0));
            for (const std::size_t field : {std::size_t{0}, std::size_t{1}, std::size_t{10}, std::size_t{11},
                                            std::size_t{524}, std::size_t{525}, std::size_t{526}, std::size_t{599},
                                            std::size_t{700}, SIZE_MAX - 1, SIZE_MAX}) {
                EXPECT_EQ(Checksum16ExcludingField(data.data(), static_cast<std::uint16_t>(count), field),
                          ByCarryingEachWord(data, count, field, field + 2))
                    << "field at " << field;
            }
        }
    }
}

}  // namespace
}  // namespace ff

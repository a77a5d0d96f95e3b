/*
 * Adds up little-endian words for both checksums through one loop that reads bytes in a given
 * range as zero; an empty range skips nothing.
 */
#include "link/checksum.h"

namespace ff {
namespace {

std::uint16_t Sum(const std::uint8_t* data, std::size_t count, std::size_t skip_begin,
                  std::size_t skip_end) {
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < count; i += 2) {
        const std::uint8_t lo = (i >= skip_begin && i < skip_end) ? 0 : data[i];
        const std::uint8_t hi =
            (i + 1 >= count || (i + 1 >= skip_begin && i + 1 < skip_end)) ? 0 : data[i + 1];
        const auto word = static_cast<std::uint16_t>(lo | (hi << 8));
        sum = static_cast<std::uint16_t>(sum + word);
        // A sum below the word just added means it wrapped: 0xFFFF + 2 leaves 1, and the carry
        // makes it 2. Adding the carry cannot wrap again.
        if (sum < word) sum = static_cast<std::uint16_t>(sum + 1);
    }
    return sum;
}

}  // namespace

std::uint16_t Checksum16(const std::uint8_t* data, std::uint16_t count) {
    return Sum(data, count, 0, 0);
}

std::uint16_t Checksum16ExcludingField(const std::uint8_t* data, std::uint16_t count,
                                       std::size_t field_offset) {
    return Sum(data, count, field_offset, field_offset + 2);
}

}  // namespace ff

#include "link/checksum.h"

#include <algorithm>

namespace ff {
namespace {

// The plain sum of the little-endian words of bytes [begin, end) of data, as a whole number.
std::uint64_t WordSum(const std::uint8_t* data, std::size_t begin, std::size_t end) {
    std::uint64_t sum = 0;
    std::size_t i = begin;
    if (i < end && i % 2 != 0) sum += std::uint64_t{data[i++]} << 8;
    for (; i + 1 < end; i += 2) sum += static_cast<std::uint64_t>(data[i] | data[i + 1] << 8);
    if (i < end) sum += data[i];
    return sum;
}

// Adding words with end-around carry gives the whole sum's remainder by 0xFFFF, written as
// 0xFFFF rather than 0 once any word was not zero: folding the high bits in gives the same, so
// the words are summed as whole numbers first, which is several times quicker than carrying at
// every word (a block's checksum is taken on every write, by the program and by a simulated
// device).
std::uint16_t Folded(std::uint64_t sum) {
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

}  // namespace

std::uint16_t Checksum16(const std::uint8_t* data, std::uint16_t count) {
    return Folded(WordSum(data, 0, count));
}

std::uint16_t Checksum16ExcludingField(const std::uint8_t* data, std::uint16_t count,
                                       std::size_t field_offset) {
    const std::size_t field_begin = std::min<std::size_t>(field_offset, count);
    // (An offset at the very end of size_t's range wraps; it covers nothing, as before.)
    const std::size_t field_end = std::max(field_begin, std::min<std::size_t>(field_offset + 2, count));
    return Folded(WordSum(data, 0, field_begin) + WordSum(data, field_end, count));
}

}  // namespace ff

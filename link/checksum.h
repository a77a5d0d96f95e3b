#pragma once

#include <cstddef>
#include <cstdint>

namespace ff {

// 16-bit sum of little-endian words with end-around carry, not complemented. An odd byte left
// over counts as a word whose high byte is 0. The count is deliberately 16 bits wide: callers
// with longer data pass the low 16 bits of its length, and only that many bytes are covered.
std::uint16_t Checksum16(const std::uint8_t* data, std::uint16_t count);

// The same sum with the 16-bit field at `field_offset` (even) taken as 0, for checksums stored
// inside the data they cover.
std::uint16_t Checksum16ExcludingField(const std::uint8_t* data, std::uint16_t count,
                                       std::size_t field_offset);

}  // namespace ff

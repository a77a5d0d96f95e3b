#pragma once

#include <cstdint>
#include <span>

namespace ff {

// The image embedded into the program at build time; empty when the build carries none.
std::span<const std::uint8_t> BuiltinImage();

}  // namespace ff

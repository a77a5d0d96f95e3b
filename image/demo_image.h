#pragma once

#include <cstdint>
#include <vector>

#include "image/firmware_image.h"

namespace ff {

// The image built into the programs when no real device image is supplied at build time: valid,
// with a date, and a deterministic payload in which no 512-byte block is all 0xFF, so a write of it
// touches exactly the sectors 4 to 16 of the 28-sector map. The payload starts with the version
// text and a zero byte, where the simulated device looks for the version it runs after a write.
inline constexpr const char* kDemoVersionText = "PRMA-10.65;";
inline constexpr const char* kDemoDateText = "12.11.2014 10:13:23";
inline constexpr std::size_t kDemoPayloadLength = 311296;

std::vector<std::uint8_t> DemoPayload();
BuiltImage DemoImage();

}  // namespace ff

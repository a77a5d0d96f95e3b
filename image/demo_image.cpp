#include "image/demo_image.h"

namespace ff {

std::vector<std::uint8_t> DemoPayload() {
    std::vector<std::uint8_t> payload(kDemoPayloadLength);
    // xorshift32: deterministic, and far from ever producing 512 bytes of 0xFF in a row.
    std::uint32_t state = 0x464C5348u;
    for (auto& byte : payload) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    // Like real firmware, the demo carries its version text; the simulated device reports the
    // text it finds at the start of what was written.
    const std::string_view version = kDemoVersionText;
    std::copy(version.begin(), version.end(), payload.begin());
    payload[version.size()] = 0;
    return payload;
}

BuiltImage DemoImage() { return BuildImage(kDemoVersionText, kDemoDateText, DemoPayload()); }

}  // namespace ff

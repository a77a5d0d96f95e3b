/*
 * Runs arbitrary bytes through ValidateImage and traps if an accepted image has an oversized
 * payload or empty version text, or a refusal has no reason.
 */
#include <cstddef>
#include <cstdint>
#include <span>

#include "image/firmware_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ff::ImageVerdict v = ff::ValidateImage(std::span(data, size));
    if (v.accepted()) {
        // An accepted image must describe itself consistently.
        if (v.payload.size() > size || v.version.Format().empty()) __builtin_trap();
    } else if (v.reason.empty()) {
        __builtin_trap();
    }
    return 0;
}

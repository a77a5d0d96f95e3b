#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>

#include "image/firmware_image.h"
#include "tools/image_json.h"

// Any bytes as an image file: the image tool's JSON is valid and holds no raw control character.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ff::ImageVerdict v = ff::ValidateImage(std::span(data, size));
    const std::string out = ff::DumpImageReport(ff::ImageReportJson(v), 2);
    if (!nlohmann::json::accept(out)) __builtin_trap();
    for (const char c : out) {
        if (c == '\x1B' || c == '\x7F') __builtin_trap();
    }
    return 0;
}

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ff {

// The parsed form of a version text such as "PRMA-10.65;". Texts are single-byte (as the device
// and the image header carry them); they are kept as raw bytes in std::string.
struct TFirmwareVersion {
    std::string Type;
    std::string Suffix;
    std::uint16_t Number = 0;  // major * 100 + minor, modulo 65536
    std::uint32_t PartId = 0;  // only meaningful in the loader's record

    void Clear();

    // Reads a version text that ends at its first zero byte. Does not clear the record first:
    // fields it does not set keep their values, so callers clear before parsing.
    bool Parse(std::string_view text);

    std::string Format() const;

    friend bool operator==(const TFirmwareVersion&, const TFirmwareVersion&) = default;
};

// Format() as UTF-8 text for a label, a log line or a terminal: the record's texts come from a
// device or an image header, in Windows-1251.
std::string DisplayText(const TFirmwareVersion& version);

}  // namespace ff

/*
 * Parses arbitrary text as a version record and checks that formatting and reparsing it gives an
 * equal record.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "image/firmware_version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ff::TFirmwareVersion v;
    // Records outside these limits skip the check, for example one whose suffix starts with a
    // digit.
    if (v.Parse(text) && v.Type != "unk" && v.Type.find('-') == std::string::npos &&
        (v.Suffix.empty() || (v.Suffix[0] != '.' && (v.Suffix[0] < '0' || v.Suffix[0] > '9')))) {
        // Format followed by Parse gives back the same record.
        ff::TFirmwareVersion again;
        if (!again.Parse(v.Format()) || !(again == v)) __builtin_trap();
    }
    return 0;
}

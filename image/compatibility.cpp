#include "image/compatibility.h"

#include "link/text_catalog.h"

namespace ff {
namespace {

constexpr std::uint16_t kLoaderGenerationLimit = 104;  // loader 1.4
constexpr std::uint16_t kImageGenerationLimit = 900;   // firmware 9.0
constexpr std::uint16_t kWirelessMinimum = 304;        // PRMW 3.4 for AIRC devices

bool IsMainFamily(const std::string& type) { return type == "PRMA" || type == "SOLO"; }

}  // namespace

bool CheckGeneration(const TFirmwareVersion& device, const TFirmwareVersion& loader,
                     const TFirmwareVersion& image) {
    if (!IsMainFamily(device.Type)) return true;
    const bool new_loader = loader.Number >= kLoaderGenerationLimit;
    const bool new_image = image.Number >= kImageGenerationLimit;
    // Old goes with old and new with new: loader 103 with image 899 passes, loader 104 with image
    // 899 is refused.
    return new_loader == new_image;
}

bool CheckTypeMatch(const TFirmwareVersion& device, const TFirmwareVersion& image) {
    if (device.Type == image.Type) return true;
    if (IsMainFamily(device.Type) && IsMainFamily(image.Type)) return true;
    // A device of unknown type accepts an image of any type.
    if (device.Type.empty() || device.Type == "unk") return true;
    // The match is one-way: an AIRC device takes PRMW 304 but not 303, and a PRMW device refuses
    // an AIRC image.
    return device.Type == "AIRC" && image.Type == "PRMW" && image.Number >= kWirelessMinimum;
}

std::optional<std::string> CheckCompatibility(const TFirmwareVersion& device,
                                              const TFirmwareVersion& loader,
                                              const TFirmwareVersion& image,
                                              const CompatibilityOptions& options) {
    if (!options.dont_check_version && !CheckGeneration(device, loader, image)) {
        return Translate(kTextIncompatibleGeneration);
    }
    if (!CheckTypeMatch(device, image)) return Translate(kTextIncompatibleType);
    return std::nullopt;
}

}  // namespace ff

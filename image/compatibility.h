#pragma once

#include <optional>
#include <string>

#include "image/firmware_version.h"
#include "link/text_catalog.h"

namespace ff {

inline constexpr const char* kTextIncompatibleGeneration =
    FF_TEXT("Прибор не совместим с данной версией прошивки");
inline constexpr const char* kTextIncompatibleType = FF_TEXT("Прошивка и прибор не совместимы");

// Loader generation against image generation, for the two main device families.
bool CheckGeneration(const TFirmwareVersion& device, const TFirmwareVersion& loader,
                     const TFirmwareVersion& image);

// Device type against image type.
bool CheckTypeMatch(const TFirmwareVersion& device, const TFirmwareVersion& image);

// What a write is asked to leave out of the rules: with `dont_check_version` (the window's
// DontCheckVersion, the command line's --dont-check-version) the generation rule is not applied;
// the type rule always is. The default applies both.
struct CompatibilityOptions {
    bool dont_check_version = false;
};

// Both rules in the order a write applies them. Returns the user's text for the first refusal,
// or nothing when the image may be written.
std::optional<std::string> CheckCompatibility(const TFirmwareVersion& device,
                                              const TFirmwareVersion& loader,
                                              const TFirmwareVersion& image,
                                              const CompatibilityOptions& options);

}  // namespace ff

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "device/discovery.h"
#include "device/outcome.h"
#include "device/pass_source.h"
#include "device/session_events.h"
#include "image/firmware_version.h"
#include "link/clock.h"
#include "link/driver.h"

namespace ff {

// Between two firmware version requests to a device that is there but has not answered yet.
inline constexpr std::uint32_t kConfirmAskPauseMs = 200;

// What a confirmation found.
struct ConfirmationResult {
    Confirmation confirmation = Confirmation::NotSeen;
    // The firmware version the device answered; only with Confirmed or Mismatch.
    std::optional<TFirmwareVersion> found_version;
};

// Confirmation of a write: up to `timeout_ms`, at each discovery pass that lists the device at
// `written`'s port with its serial, asks it for its firmware version, and compares the version
// with `expected`. It asks for nothing else: a device just written is never sent the loader
// start text, and an answer without a firmware version (a loader's "Unknown") tells nothing
// about what the device runs. A device that is there but silent is asked again; a handle that
// fails a send is closed at once, and the next pass finds the device again. A device that
// answers no firmware version in time is not seen; a cancel of `clock` makes it interrupted.
ConfirmationResult ConfirmWrite(Driver& driver, Clock& clock, const EventsAbout& tell, PassSource& passes,
                                const ListedDevice& written, const TFirmwareVersion& expected,
                                const std::string& description_prefix, std::uint32_t timeout_ms);

}  // namespace ff

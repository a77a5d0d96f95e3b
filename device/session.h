#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/confirmation.h"
#include "device/discovery.h"
#include "device/pass_source.h"
#include "device/outcome.h"
#include "device/session_events.h"
#include "device/write_flow.h"
#include "image/firmware_version.h"
#include "link/clock.h"
#include "link/text_catalog.h"
#include "link/driver.h"
#include "link/tones.h"

namespace ff {

// An accepted image, ready to be judged against devices and written.
struct ImageToWrite {
    std::string source;  // a file path, or "built-in image"
    TFirmwareVersion version;
    std::string date;
    std::vector<std::uint8_t> payload;
};

struct SessionOptions {
    std::string description_prefix = kDescriptionPrefix;
    bool dont_check_version = false;
    bool confirm = false;
    std::uint32_t confirm_timeout_ms = 60000;
};

// One device from identification to its outcome: identify, check the image, open, write while
// testing at each pass that the device is still there, and, when asked, confirm that it comes
// back at its port running the image's version. Blocks the calling thread, which serves as the
// session's main thread; the clock's cancel ends it at any stage. Everything it has to tell goes
// to `events`, the outcome last (ResultEvent), and is also returned.
SessionOutcome RunDeviceSession(Driver& driver, Clock& clock, Tones& tones, SessionEvents& events,
                                PassSource& passes, const ListedDevice& device,
                                const ImageToWrite& image, const SessionOptions& options);

// The user's report of an identification that leaves a device unwritable.
std::string UnwritableDeviceText(const FoundDevice& found);
// The cause of a session that ended before its write, from its device's identification.
Cause IdentificationFailureCause(const FoundDevice& found);

}  // namespace ff

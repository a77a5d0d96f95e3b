#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/discovery.h"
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

// Discovery passes as device-change notifications arm them: one pass 500 ms after the last
// notification of a burst.
class PassSource {
public:
    virtual ~PassSource() = default;
    // Waits up to `ms` for a pass later than `seen`; true, with `seen` moved on, when one is due.
    virtual bool WaitForPass(std::uint64_t& seen, std::uint32_t ms) = 0;
    virtual std::uint64_t LatestPass() const = 0;
    // False where no notifications arrive and passes come at a fixed period instead.
    virtual bool Notified() const = 0;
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

// What a confirmation found.
struct ConfirmationResult {
    Confirmation confirmation = Confirmation::NotSeen;
    // The firmware version the device answered; only with Confirmed or Mismatch.
    std::optional<TFirmwareVersion> found_version;
};

// Confirmation alone: waits up to `timeout_ms` for the device at `port` with serial `serial` to
// come back, identifies it and compares its firmware version with `expected`. A device that
// comes back but answers no firmware version has not shown what it runs: it is not confirmed,
// and no version is made up for it.
ConfirmationResult ConfirmWrite(Driver& driver, Clock& clock, Reports& reports, PassSource& passes,
                                const ListedDevice& written, const TFirmwareVersion& expected,
                                const std::string& description_prefix, std::uint32_t timeout_ms);

}  // namespace ff

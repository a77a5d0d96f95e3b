#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "device/discovery.h"
#include "device/outcome.h"
#include "device/session_events.h"
#include "device/session.h"
#include "device/write_estimate.h"
#include "flash/write_plan.h"
#include "link/clock.h"
#include "link/driver.h"

namespace ff {

// What a dry run of a write found.
struct DryRun {
    FoundDevice device;
    // How the write would have ended before its first erase, as its session would have told it;
    // none when it would have gone on to erase.
    std::optional<SessionOutcome> ended;
    // The rest only without `ended`.
    WritePlan plan;
    ExchangeTiming timing;  // what the driver knows of the open device
    std::optional<WriteEstimate> estimate;
    std::uint32_t duration_ms = 0;  // of the dry run itself
};

// A write up to its first erase, which it does not send: identifies the device, checks the image
// against it by the rules a write applies, opens it as a write would, asks the driver what it
// knows of the exchanges' times, and closes it again. Identification may ask a silent device to
// start its loader, as before a write. No erase or write request is sent.
DryRun RunDryRun(Driver& driver, Clock& clock, const EventsAbout& tell, const ListedDevice& device,
                 const ImageToWrite& image, const SessionOptions& options);

}  // namespace ff

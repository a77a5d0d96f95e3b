#pragma once

#include <cstdint>
#include <optional>

#include "flash/write_plan.h"
#include "link/driver.h"

namespace ff {

// How long a planned write would take, reckoned from the exchanges it makes: each erase and each
// block write sent in pieces of UsbLink::kMaxChunk bytes with UsbLink::kChunkPauseMs between
// them, over the line at its speed, then the device's own time, then its 14-byte answer back
// over the line and held by the bridge for its whole latency timer. Nothing else counts: the
// USB bus's own transfer times, the program's own work, and retries after a lost answer.
struct WriteEstimate {
    std::uint32_t ms = 0;
    // False when the driver does not know the device's own times: `ms` is then the line's and the
    // program's share alone, less than the write will take.
    bool device_times_counted = false;
};

// None when the driver does not know the way to the device either.
std::optional<WriteEstimate> EstimateWriteTime(const WritePlan& plan, const ExchangeTiming& timing);

// One exchange of `request_bytes` answered by `reply_bytes`, with `device_ms` of the device's own
// time, in microseconds.
std::uint64_t ExchangeMicroseconds(std::uint32_t request_bytes, std::uint32_t reply_bytes,
                                   const ExchangeTiming::Line& line, std::uint32_t device_ms);

}  // namespace ff

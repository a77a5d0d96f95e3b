#include "device/write_estimate.h"

#include <algorithm>

#include "link/frames.h"
#include "link/usb_link.h"

namespace ff {

std::uint64_t ExchangeMicroseconds(std::uint32_t request_bytes, std::uint32_t reply_bytes,
                                   const ExchangeTiming::Line& line, std::uint32_t device_ms) {
    // Nanoseconds a byte takes on the line.
    const std::uint64_t byte_ns =
        line.baud == 0 ? 0 : std::uint64_t{line.bits_per_byte} * 1'000'000'000u / line.baud;
    const std::uint64_t pause_ns = std::uint64_t{UsbLink::kChunkPauseMs} * 1'000'000u;
    // Piece i is handed over i pauses after the first; the line carries one byte after another,
    // so a piece leaves once it is handed over and the one before it has left.
    std::uint64_t last_byte_in_ns = 0;
    for (std::uint32_t sent = 0, piece = 0; sent < request_bytes; sent += UsbLink::kMaxChunk, ++piece) {
        const std::uint32_t bytes = std::min<std::uint32_t>(UsbLink::kMaxChunk, request_bytes - sent);
        last_byte_in_ns = std::max(last_byte_in_ns, piece * pause_ns) + bytes * byte_ns;
    }
    const std::uint64_t answer_ns = std::uint64_t{device_ms} * 1'000'000u + reply_bytes * byte_ns +
                                    std::uint64_t{line.answer_hold_ms} * 1'000'000u;
    return (last_byte_in_ns + answer_ns + 500) / 1000;
}

std::optional<WriteEstimate> EstimateWriteTime(const WritePlan& plan, const ExchangeTiming& timing) {
    if (!timing.line) return std::nullopt;
    const ExchangeTiming::DeviceTimes device = timing.device.value_or(ExchangeTiming::DeviceTimes{});
    const auto reply = static_cast<std::uint32_t>(kFlashReplyCapacity);
    const std::uint64_t erase_us =
        ExchangeMicroseconds(static_cast<std::uint32_t>(kHeaderSize), reply, *timing.line, device.reply_ms + device.erase_ms);
    const std::uint64_t block_us = ExchangeMicroseconds(static_cast<std::uint32_t>(kBlockFrameSize), reply,
                                                        *timing.line, device.reply_ms + device.write_block_ms);
    const std::uint64_t total_us = plan.sectors.size() * erase_us + plan.blocks * block_us;
    return WriteEstimate{static_cast<std::uint32_t>((total_us + 500) / 1000), timing.device.has_value()};
}

}  // namespace ff

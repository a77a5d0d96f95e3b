#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ff {

// The 14-byte header shared by every request and reply. On the wire every field is
// little-endian with no padding; ReadHeader/WriteHeader go byte by byte so host layout and byte
// order never matter.
struct TPacketHeader {
    std::uint16_t Length = 0;
    std::uint16_t HeaderLength = 0;
    std::uint16_t Code = 0;
    std::uint16_t Sector = 0;
    std::uint32_t Address = 0;
    std::uint16_t Checksum = 0;

    friend bool operator==(const TPacketHeader&, const TPacketHeader&) = default;
};

inline constexpr std::size_t kHeaderSize = 14;
inline constexpr std::size_t kBlockSize = 512;
inline constexpr std::size_t kBlockFrameSize = kHeaderSize + kBlockSize;
inline constexpr std::size_t kSelfTestPayloadSize = 16;
inline constexpr std::size_t kSelfTestFrameSize = kHeaderSize + kSelfTestPayloadSize;
// Requests that address no flash sector carry this sector number.
inline constexpr std::uint16_t kNoSector = 10;

enum Command : std::uint16_t {
    cmdEraseA = 1,
    cmdWriteA = 2,
    cmdFirmwareVersion = 4,
    cmdLoaderVersion = 5,
    cmdEraseB = 6,
    cmdWriteB = 7,
    cmdPartId = 10,
    cmdSelfTest = 55,
};

enum Status : std::uint16_t {
    stOk = 128,
    stSectorProtected = 131,
    stDeviceBlocked = 138,
};

// Receive capacities and time-outs of each exchange.
inline constexpr std::uint32_t kInfoReplyCapacity = 1024;
inline constexpr std::uint32_t kFlashReplyCapacity = 14;
inline constexpr int kFirmwareVersionTimeoutMs = 100;
inline constexpr int kLoaderVersionTimeoutMs = 200;
inline constexpr int kPartIdTimeoutMs = 200;
inline constexpr int kSelfTestTimeoutMs = 100;
inline constexpr int kLoaderStartTimeoutMs = 1000;
inline constexpr int kFlashTimeoutMs = 1000;

TPacketHeader ReadHeader(const std::uint8_t* bytes);
void WriteHeader(std::uint8_t* bytes, const TPacketHeader& header);

inline constexpr std::size_t kMaxFrameBytes = 0xFFFF;

// Forms a complete request in `out`: header, payload, and the checksum over the whole frame.
// Returns the frame length, or 0 (nothing formed) when `out` cannot hold 14 + payload bytes or
// the frame would be longer than kMaxFrameBytes.
std::size_t FormRequest(std::span<std::uint8_t> out, std::uint16_t code, std::uint16_t sector,
                        std::uint32_t address, std::span<const std::uint8_t> payload);

std::array<std::uint8_t, kHeaderSize> InformationRequest(Command code);
std::array<std::uint8_t, kSelfTestFrameSize> SelfTestRequest();
std::array<std::uint8_t, kHeaderSize> EraseRequest(std::uint16_t erase_code, std::uint16_t sector);

// --- Judging replies. `received` is the receive result: a byte count, or -1. The buffer is the
// whole receive buffer, cleared before the receive.

bool IsInformationReplyAccepted(std::span<const std::uint8_t> buffer, int received);
// Payload from offset 14 up to the first zero byte or the end of what was received.
std::string ReplyVersionText(std::span<const std::uint8_t> buffer, int received);
// u32 at offset 14; bytes that did not arrive read as 0.
std::uint32_t ReplyPartId(std::span<const std::uint8_t> buffer, int received);

bool IsSelfTestReplyAccepted(std::span<const std::uint8_t> buffer, int received);

enum class FlashReplyKind {
    NoReply,    // not exactly 14 bytes: the attempt may be repeated
    Malformed,  // 14 bytes, but a field check failed: the step fails at once
    Accepted,   // status is valid
};

struct FlashReply {
    FlashReplyKind kind = FlashReplyKind::NoReply;
    std::uint16_t status = 0;
};

FlashReply JudgeEraseReply(std::span<const std::uint8_t> buffer, int received,
                           std::uint16_t sector);
FlashReply JudgeWriteReply(std::span<const std::uint8_t> buffer, int received,
                           std::uint16_t sector, std::uint32_t address);

// --- Loader start: plain text, no header.

inline constexpr std::string_view kLoaderStartText = "RJXWO_PSIO_GJHEAB";

enum class LoaderStartOutcome { NoAnswer, Started, StartError, Unrecognised };

LoaderStartOutcome ClassifyLoaderStartReply(std::span<const std::uint8_t> buffer, int received);
// The reply as text, up to the first zero byte or the end of what was received.
std::string ReplyText(std::span<const std::uint8_t> buffer, int received);

}  // namespace ff

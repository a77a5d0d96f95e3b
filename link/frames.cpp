/*
 * Builds the request frames sent to a device and judges the bytes that come back; the sending and
 * receiving are left to the caller. Requests pass through FormRequest, which lays out header,
 * payload and checksum. Replies come in as a buffer plus a receive result, and that result is
 * weighed before any field is read. Flash replies must be exactly one header long, while
 * information and self-test replies may carry more. Nothing is kept between calls, so a caller
 * ties a flash reply to its request by passing the sector, and for writes the address, again.
 */
#include "link/frames.h"

#include <algorithm>

#include "link/checksum.h"

namespace ff {
namespace {

std::uint16_t Get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Get32(const std::uint8_t* p) {
    // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by
    // 24 would run into the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void Put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Bytes actually received and available in the buffer.
std::size_t ReceivedBytes(std::span<const std::uint8_t> buffer, int received) {
    // A receive result of -1 has to be caught before the cast, which would turn it into a huge
    // count that min cuts to the whole buffer.
    return received <= 0 ? 0 : std::min(buffer.size(), static_cast<std::size_t>(received));
}

bool StartsWith(std::span<const std::uint8_t> bytes, std::string_view text) {
    return bytes.size() >= text.size() && std::equal(text.begin(), text.end(), bytes.begin());
}

// Common judgement of a 14-byte flash reply; `address` is compared only for writes.
FlashReply JudgeFlash(std::span<const std::uint8_t> buffer, int received, std::uint16_t sector,
                      const std::uint32_t* address) {
    // Any other count, a longer one included, gives the default NoReply.
    if (received != static_cast<int>(kHeaderSize) || buffer.size() < kHeaderSize) return {};
    const TPacketHeader h = ReadHeader(buffer.data());
    if (h.Length != kHeaderSize || h.HeaderLength != kHeaderSize || h.Sector != sector ||
        (address != nullptr && h.Address != *address)) {
        return {FlashReplyKind::Malformed, 0};
    }
    // Accepted speaks only of the header fields checked above: a refusal such as stSectorProtected
    // comes through here too, so the caller still has to look at the status.
    return {FlashReplyKind::Accepted, h.Code};
}

// Information and self-test replies differ only in how much payload they must claim.
bool IsOkReply(std::span<const std::uint8_t> buffer, int received, bool needs_payload) {
    if (ReceivedBytes(buffer, received) < kHeaderSize) return false;
    const TPacketHeader h = ReadHeader(buffer.data());
    if (h.HeaderLength != kHeaderSize || h.Code != stOk) return false;
    // The length the device claims decides, not the count received: a claim of 14 passes for a
    // self-test but fails for information, which needs at least 15.
    return needs_payload ? h.Length > h.HeaderLength : h.Length >= h.HeaderLength;
}

std::string TextUpToZero(std::span<const std::uint8_t> bytes) {
    const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    return std::string(bytes.begin(), end);
}

}  // namespace

TPacketHeader ReadHeader(const std::uint8_t* b) {
    return {Get16(b), Get16(b + 2), Get16(b + 4), Get16(b + 6), Get32(b + 8), Get16(b + 12)};
}

void WriteHeader(std::uint8_t* b, const TPacketHeader& h) {
    Put16(b, h.Length);
    Put16(b + 2, h.HeaderLength);
    Put16(b + 4, h.Code);
    Put16(b + 6, h.Sector);
    Put32(b + 8, h.Address);
    Put16(b + 12, h.Checksum);
}

std::size_t FormRequest(std::span<std::uint8_t> out, std::uint16_t code, std::uint16_t sector,
                        std::uint32_t address, std::span<const std::uint8_t> payload) {
    // The length field holds 16 bits; a frame that cannot be told whole is not formed at all.
    if (payload.size() > kMaxFrameBytes - kHeaderSize) return 0;
    const std::size_t length = kHeaderSize + payload.size();
    if (out.size() < length) return 0;
    TPacketHeader h;
    h.Length = static_cast<std::uint16_t>(length);
    h.HeaderLength = kHeaderSize;
    h.Code = code;
    h.Sector = sector;
    h.Address = address;
    // Checksum is still 0 in the header written here, so the sum below is taken with zeros in its
    // own field; bytes 12 and 13 are filled in last.
    WriteHeader(out.data(), h);
    std::copy(payload.begin(), payload.end(), out.begin() + kHeaderSize);
    Put16(out.data() + 12, Checksum16(out.data(), static_cast<std::uint16_t>(length)));
    return length;
}

std::array<std::uint8_t, kHeaderSize> InformationRequest(Command code) {
    std::array<std::uint8_t, kHeaderSize> frame{};
    // The result can go unchecked, as an empty payload makes exactly the 14 bytes the array holds.
    FormRequest(frame, code, kNoSector, 0, {});
    return frame;
}

std::array<std::uint8_t, kSelfTestFrameSize> SelfTestRequest() {
    std::array<std::uint8_t, kSelfTestPayloadSize> payload{};
    payload[0] = 0x15;
    std::array<std::uint8_t, kSelfTestFrameSize> frame{};
    FormRequest(frame, cmdSelfTest, kNoSector, 0, payload);
    return frame;
}

std::array<std::uint8_t, kHeaderSize> EraseRequest(std::uint16_t erase_code, std::uint16_t sector) {
    std::array<std::uint8_t, kHeaderSize> frame{};
    FormRequest(frame, erase_code, sector, 0, {});
    return frame;
}

bool IsInformationReplyAccepted(std::span<const std::uint8_t> buffer, int received) {
    return IsOkReply(buffer, received, true);
}

bool IsSelfTestReplyAccepted(std::span<const std::uint8_t> buffer, int received) {
    return IsOkReply(buffer, received, false);
}

std::string ReplyVersionText(std::span<const std::uint8_t> buffer, int received) {
    const std::size_t n = ReceivedBytes(buffer, received);
    // Also keeps the subtraction below from wrapping when less than a header arrived.
    if (n <= kHeaderSize) return {};
    return TextUpToZero(buffer.subspan(kHeaderSize, n - kHeaderSize));
}

std::uint32_t ReplyPartId(std::span<const std::uint8_t> buffer, int received) {
    std::array<std::uint8_t, 4> bytes{};
    const std::size_t n = ReceivedBytes(buffer, received);
    // With 16 bytes received only offsets 14 and 15 are copied; if they are 0x34 0x12 the result
    // is 0x00001234.
    for (std::size_t i = 0; i < bytes.size() && kHeaderSize + i < n; ++i) {
        bytes[i] = buffer[kHeaderSize + i];
    }
    return Get32(bytes.data());
}

FlashReply JudgeEraseReply(std::span<const std::uint8_t> buffer, int received,
                           std::uint16_t sector) {
    // A null address switches the address comparison off, so an erase reply may carry any address.
    return JudgeFlash(buffer, received, sector, nullptr);
}

FlashReply JudgeWriteReply(std::span<const std::uint8_t> buffer, int received,
                           std::uint16_t sector, std::uint32_t address) {
    return JudgeFlash(buffer, received, sector, &address);
}

LoaderStartOutcome ClassifyLoaderStartReply(std::span<const std::uint8_t> buffer, int received) {
    const std::size_t n = ReceivedBytes(buffer, received);
    if (n == 0) return LoaderStartOutcome::NoAnswer;
    const auto reply = buffer.first(n);
    // Only the beginning is compared, so trailing text does not matter. The two texts part at the
    // sixth character, so the order of the tests is free.
    if (StartsWith(reply, "STARTED")) return LoaderStartOutcome::Started;
    if (StartsWith(reply, "START ERROR")) return LoaderStartOutcome::StartError;
    return LoaderStartOutcome::Unrecognised;
}

std::string ReplyText(std::span<const std::uint8_t> buffer, int received) {
    return TextUpToZero(buffer.first(ReceivedBytes(buffer, received)));
}

}  // namespace ff

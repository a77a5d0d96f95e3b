#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/firmware_version.h"

namespace ff {

// Firmware image layout, little-endian:
//   u32 SizeAndFlags   bits 0..30 total length L, bit 31 set when the date fields are present
//   u16 ImageChecksum  Checksum16 over the first L mod 65536 bytes, this field taken as 0
//   u16 V, V bytes of version text
//   [u16 D, D bytes of date text]     only with bit 31
//   payload, up to L
inline constexpr std::size_t kImageFixedHeader = 8;
inline constexpr std::size_t kImageChecksumOffset = 4;
inline constexpr std::uint32_t kImageDateFlag = 0x80000000u;
inline constexpr std::uint64_t kMaxImageLength = 0x7FFFFFFF;  // what the length field can state
// The largest header: both texts at their longest.
inline constexpr std::uint64_t kMaxImageHeaderLength = kImageFixedHeader + 0xFFFF + 2 + 0xFFFF;
// The largest payload a write can take: the write job's 512 KB buffer. No flash map takes more
// than 499712 bytes from its base address, so a longer payload could never be written whole.
inline constexpr std::uint64_t kMaxImagePayloadLength = 524288;
// Image files are read no further than this (655368 bytes): anything longer cannot be an image
// that is ever written, and is refused from its size before a byte of it is read.
inline constexpr std::uint64_t kMaxImageFileLength = kMaxImageHeaderLength + kMaxImagePayloadLength;

// Which check decided the verdict, in the order they run.
enum class ImageCheck {
    Accepted,
    Unreadable,        // the file could not be opened or read
    TooLarge,          // a file longer than kMaxImageFileLength
    ShortRead,         // fewer bytes read than the file's size
    TooShort,          // fixed header does not fit
    LengthMismatch,    // L differs from the size
    ChecksumMismatch,  // stored checksum differs from the computed one
    VersionOutOfRange, // version text runs past the end
    VersionInvalid,    // version text has no version number
    DateOutOfRange,    // date length or date text runs past the end
    PayloadTooLarge,   // payload longer than kMaxImagePayloadLength
};

struct ImageVerdict {
    ImageCheck check = ImageCheck::Unreadable;
    std::string reason;  // human-readable, names the check and its numbers; empty when accepted

    // What was learnt before the deciding check; the tool shows it for invalid images too.
    std::uint64_t size = 0;
    std::optional<std::uint32_t> length_field;
    bool date_flag = false;
    std::optional<std::uint16_t> checksum_stored;
    std::optional<std::uint16_t> checksum_computed;
    std::optional<std::string> version_text;

    // Filled only when accepted.
    TFirmwareVersion version;
    std::string date;
    std::vector<std::uint8_t> payload;

    bool accepted() const { return check == ImageCheck::Accepted; }
};

// Validates a whole image buffer; on acceptance splits it into version, date and payload.
ImageVerdict ValidateImage(std::span<const std::uint8_t> image);

struct FileRead {
    std::vector<std::uint8_t> bytes;
    std::optional<ImageVerdict> failure;  // set when the file could not be read whole
};

// Reads a named image file whole (see ReadRegularFile): only a regular file is read, and one longer
// than kMaxImageFileLength is refused without being read.
FileRead ReadWholeImageFile(const std::filesystem::path& path);

// Reads a file whole as ReadWholeImageFile does, then validates it.
ImageVerdict ReadImageFile(const std::filesystem::path& path);

struct BuiltImage {
    std::vector<std::uint8_t> bytes;  // empty when refused
    std::string error;
};

// Builds a valid image; refuses a version text that does not parse, images the header cannot
// describe and payloads longer than kMaxImagePayloadLength.
BuiltImage BuildImage(std::string_view version_text, std::optional<std::string_view> date,
                      std::span<const std::uint8_t> payload);

}  // namespace ff

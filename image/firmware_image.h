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
inline constexpr std::uint64_t kMaxImageLength = 0x7FFFFFFF;

// Which check decided the verdict, in the order they run.
enum class ImageCheck {
    Accepted,
    Unreadable,        // the file could not be opened or read
    TooLarge,          // longer than any length the header can state
    ShortRead,         // fewer bytes read than the file's size
    TooShort,          // fixed header does not fit
    LengthMismatch,    // L differs from the size
    ChecksumMismatch,  // stored checksum differs from the computed one
    VersionOutOfRange, // version text runs past the end
    VersionInvalid,    // version text has no version number
    DateOutOfRange,    // date length or date text runs past the end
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

// Reads a file whole. Files longer than kMaxImageLength are refused without being read into
// memory.
FileRead ReadWholeImageFile(const std::filesystem::path& path);

// Reads a file whole, then validates it. Files longer than kMaxImageLength are refused without
// being read into memory.
ImageVerdict ReadImageFile(const std::filesystem::path& path);

struct BuiltImage {
    std::vector<std::uint8_t> bytes;  // empty when refused
    std::string error;
};

// Builds a valid image; refuses a version text that does not parse and images the header cannot
// describe.
BuiltImage BuildImage(std::string_view version_text, std::optional<std::string_view> date,
                      std::span<const std::uint8_t> payload);

}  // namespace ff

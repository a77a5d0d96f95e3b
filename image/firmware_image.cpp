/*
 * Checks, reads and builds firmware images. Validation walks the buffer from front to back,
 * filling one verdict as it goes, and each check keeps the reads after it inside the buffer, so
 * the order of the checks matters. Reading a file first bounds its size and gets it whole, then
 * hands the bytes to the same validation. Building lays down the same fields and stores the
 * checksum last, computed by the function that validation uses, so both sides agree on which bytes
 * it covers.
 */
#include "image/firmware_image.h"

#include <cstdio>

#include "link/checksum.h"
#include "link/regular_file.h"
#include "link/text.h"

namespace ff {
namespace {

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t Le32(const std::uint8_t* p) {
    // Each byte is widened to unsigned before its shift: as a promoted int, a top byte of 0x80 or
    // more would reach the sign bit, and the top byte is where the date flag sits.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void PutLe16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

std::string Hex16(std::uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", v);
    return text;
}

// Header texts end early at a zero byte.
std::string TextField(std::span<const std::uint8_t> bytes) {
    std::string text(bytes.begin(), bytes.end());
    if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return text;
}

// Takes the verdict by value, so the fields learnt before the failing check travel with the
// refusal.
ImageVerdict Reject(ImageVerdict verdict, ImageCheck check, std::string reason) {
    verdict.check = check;
    verdict.reason = std::move(reason);
    return verdict;
}

// An image of 311336 bytes has 311336 mod 65536 = 49192, so the sum covers its first 49192 bytes.
// The stored field counts as zero, which lets the same call serve an image whose checksum is
// already in place and one still being built.
std::uint16_t ImageChecksum(std::span<const std::uint8_t> image) {
    // Only the low 16 bits of the length are covered: a quirk of the format, kept because every
    // image in the field was made that way.
    return Checksum16ExcludingField(image.data(), static_cast<std::uint16_t>(image.size()),
                                    kImageChecksumOffset);
}

}  // namespace

ImageVerdict ValidateImage(std::span<const std::uint8_t> image) {
    ImageVerdict v;
    const std::size_t size = image.size();
    v.size = size;
    if (size < kImageFixedHeader) {
        return Reject(v, ImageCheck::TooShort,
                      "too short: " + std::to_string(size) + " bytes, the header needs " +
                          std::to_string(kImageFixedHeader));
    }
    const std::uint32_t size_and_flags = Le32(image.data());
    // A first word of 0x8004C028 gives length 0x4C028, 311336 bytes, with the date flag set.
    const std::uint32_t length = size_and_flags & ~kImageDateFlag;
    v.length_field = length;
    v.date_flag = (size_and_flags & kImageDateFlag) != 0;
    // Equality is required, so trailing bytes are refused as well as a cut image.
    if (length != size) {
        return Reject(v, ImageCheck::LengthMismatch,
                      "length mismatch: header says " + std::to_string(length) +
                          " bytes, image has " + std::to_string(size));
    }
    v.checksum_stored = Le16(image.data() + kImageChecksumOffset);
    v.checksum_computed = ImageChecksum(image);
    if (*v.checksum_stored != *v.checksum_computed) {
        return Reject(v, ImageCheck::ChecksumMismatch,
                      "checksum mismatch: stored " + Hex16(*v.checksum_stored) + ", computed " +
                          Hex16(*v.checksum_computed));
    }
    const std::size_t version_length = Le16(image.data() + 6);
    // With 11 bytes of version text this is 8 + 11 = 19. Ending exactly at the image size is
    // allowed and leaves an empty payload when there is no date.
    const std::size_t version_end = kImageFixedHeader + version_length;
    if (version_end > size) {
        return Reject(v, ImageCheck::VersionOutOfRange,
                      "version text runs past the end: " + std::to_string(version_length) +
                          " bytes from offset 8 in a " + std::to_string(size) + "-byte image");
    }
    // Stored before parsing, so that a verdict of VersionInvalid still carries the text.
    v.version_text = TextField(image.subspan(kImageFixedHeader, version_length));
    TFirmwareVersion version;
    if (!version.Parse(*v.version_text)) {
        return Reject(v, ImageCheck::VersionInvalid,
                      "version text \"" + PrintableText(Cp1251ToUtf8(*v.version_text)) +
                          "\" holds no version number");
    }
    std::size_t payload_start = version_end;
    std::string date;
    if (v.date_flag) {
        if (version_end + 2 > size) {
            return Reject(v, ImageCheck::DateOutOfRange,
                          "date length field runs past the end at offset " +
                              std::to_string(version_end));
        }
        const std::size_t date_length = Le16(image.data() + version_end);
        // Continuing from 19 with a 19-byte date: 19 + 2 + 19 = 40, the offset of the first
        // payload byte.
        payload_start = version_end + 2 + date_length;
        if (payload_start > size) {
            return Reject(v, ImageCheck::DateOutOfRange,
                          "date text runs past the end: " + std::to_string(date_length) +
                              " bytes from offset " + std::to_string(version_end + 2) + " in a " +
                              std::to_string(size) + "-byte image");
        }
        // Held in a local until the last check has passed, as a refused verdict leaves date,
        // version and payload empty.
        date = TextField(image.subspan(version_end + 2, date_length));
    }
    // Cannot wrap below zero: payload_start was held to at most size on both paths.
    if (size - payload_start > kMaxImagePayloadLength) {
        return Reject(v, ImageCheck::PayloadTooLarge,
                      "payload too large: " + std::to_string(size - payload_start) + " bytes, a write takes at most " +
                          std::to_string(kMaxImagePayloadLength));
    }
    v.check = ImageCheck::Accepted;
    v.version = std::move(version);
    v.date = std::move(date);
    v.payload.assign(image.begin() + static_cast<std::ptrdiff_t>(payload_start), image.end());
    return v;
}

FileRead ReadWholeImageFile(const std::filesystem::path& path) {
    RegularFileRead file = ReadRegularFile(path, kMaxImageFileLength);
    FileRead result;
    if (file.ok()) {
        result.bytes = std::move(file.bytes);
        return result;
    }
    ImageCheck check = ImageCheck::Unreadable;
    std::string reason = "cannot read " + file.error;
    if (file.failure == FileReadFailure::TooLarge) {
        check = ImageCheck::TooLarge;
        reason = "file too large: " + PrintableText(path.string()) + " holds " + std::to_string(file.size) +
                 " bytes; an image file holds at most " + std::to_string(kMaxImageFileLength) +
                 " (a header and a payload of at most " + std::to_string(kMaxImagePayloadLength) +
                 " bytes, the most a write can take)";
    } else if (file.failure == FileReadFailure::ReadFailed && file.size > 0) {
        check = ImageCheck::ShortRead;
    }
    ImageVerdict v;
    v.size = file.size;
    result.failure = Reject(std::move(v), check, std::move(reason));
    return result;
}

ImageVerdict ReadImageFile(const std::filesystem::path& path) {
    FileRead file = ReadWholeImageFile(path);
    // A read failure is already a complete verdict; validating the bytes as well would replace its
    // reason with one about the content.
    if (file.failure) return std::move(*file.failure);
    return ValidateImage(file.bytes);
}

BuiltImage BuildImage(std::string_view version_text, std::optional<std::string_view> date,
                      std::span<const std::uint8_t> payload) {
    TFirmwareVersion probe;
    if (version_text.size() > 0xFFFF) return {{}, "version text longer than 65535 bytes"};
    // TextField cuts at the first zero byte, so such a text would read back shorter than it was
    // given.
    if (version_text.find('\0') != std::string_view::npos) {
        return {{}, "version text holds a zero byte"};
    }
    if (!probe.Parse(version_text)) {
        return {{}, "version text \"" + PrintableText(Cp1251ToUtf8(version_text)) + "\" holds no version number"};
    }
    if (date && date->size() > 0xFFFF) return {{}, "date text longer than 65535 bytes"};
    if (payload.size() > kMaxImagePayloadLength) {
        return {{}, "payload of " + std::to_string(payload.size()) + " bytes, more than the " +
                        std::to_string(kMaxImagePayloadLength) + " a write can take"};
    }
    // A date that is present but empty still costs its 2 length bytes and sets the flag; only
    // nullopt leaves the field out.
    const std::uint64_t header =
        kImageFixedHeader + version_text.size() + (date ? 2 + date->size() : 0);
    const std::uint64_t length = header + payload.size();
    if (length > kMaxImageLength) {
        return {{}, "image would be " + std::to_string(length) + " bytes, more than the " +
                        std::to_string(kMaxImageLength) + " an image can hold"};
    }

    std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
    const std::uint32_t size_and_flags =
        static_cast<std::uint32_t>(length) | (date ? kImageDateFlag : 0u);
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size_and_flags >> (8 * i));
    PutLe16(out, 6, static_cast<std::uint16_t>(version_text.size()));
    // The iterator marks where the next field begins, so the payload lands behind the date or,
    // without one, directly behind the version text.
    auto at = std::copy(version_text.begin(), version_text.end(), out.begin() + kImageFixedHeader);
    if (date) {
        const auto offset = static_cast<std::size_t>(at - out.begin());
        PutLe16(out, offset, static_cast<std::uint16_t>(date->size()));
        at = std::copy(date->begin(), date->end(), out.begin() + static_cast<std::ptrdiff_t>(offset + 2));
    }
    std::copy(payload.begin(), payload.end(), at);
    // Must stay last, since the sum covers the fields written above.
    PutLe16(out, kImageChecksumOffset, ImageChecksum(out));
    return {std::move(out), {}};
}

}  // namespace ff

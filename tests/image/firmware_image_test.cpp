/*
 * Builds firmware images in memory or on disk, damages chosen bytes and checks which verdict
 * validation returns. The header holds a 32-bit length with a date flag, a checksum at offset 4, a
 * version length at 6 and the version text at 8; a date length and date follow if flagged, then
 * the payload. Validation stops at the first failure, with length before checksum and checksum
 * before the texts, so a test aimed at a later check must first repair the earlier fields. The
 * file tests send the same images through ReadImageFile, which adds its own refusals for
 * unreadable and oversized files.
 */
#include "image/firmware_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "image/builtin_image.h"
#include "image/demo_image.h"
#include "link/checksum.h"
#include "support/guarded_fifo.h"
#include "support/temp_dir.h"

namespace ff {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::HasSubstr;

// A build error is recorded as a non-fatal failure, so the calling test goes on with whatever
// bytes came back.
Bytes Build(std::string_view version, std::optional<std::string_view> date, const Bytes& payload) {
    BuiltImage built = BuildImage(version, date, payload);
    EXPECT_EQ(built.error, "");
    return built.bytes;
}

// The pattern starts 0x03, 0x0A, 0x11 and repeats after 256 bytes, so a payload cut at a slightly
// wrong offset does not compare equal.
Bytes Payload(std::size_t n) {
    Bytes p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return p;
}

// Writes the low byte first, as the header fields are stored. It overwrites in place and never
// grows the vector, so at + 1 must already be inside it.
void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Stores a fresh checksum, so that a test can reach the checks behind it.
void Reseal(Bytes& b) {
    Put16(b, 4, Checksum16ExcludingField(b.data(), static_cast<std::uint16_t>(b.size()), 4));
}

TEST(BuiltinImage, IsTheValidDemoImage) {
    const ImageVerdict v = ValidateImage(BuiltinImage());
    ASSERT_TRUE(v.accepted()) << v.reason;
    EXPECT_EQ(v.size, 311336u);
    EXPECT_TRUE(v.date_flag);
    EXPECT_EQ(v.version.Format(), "PRMA-10.65;");
    EXPECT_EQ(v.version.Type, "PRMA");
    EXPECT_EQ(v.version.Number, 1065);
    EXPECT_EQ(v.version.Suffix, ";");
    EXPECT_EQ(v.date, "12.11.2014 10:13:23");
    EXPECT_EQ(v.payload, DemoPayload());
    // The offset is the sum of the fixed header (8), the version text (11), the date length (2)
    // and the date text (19).
    EXPECT_EQ(BuiltinImage()[40], DemoPayload()[0]);  // payload starts at offset 40
}

// 311336 mod 65536 is 49192, so bytes 0 to 49191 are covered, apart from the checksum field
// itself. A flipped bit at 49191 is noticed, while one at 49192 or in the last byte still gives an
// accepted image.
TEST(ValidateImage, ChecksumCoversOnlyTheLowSixteenBitsOfTheLength) {
    const Bytes good(BuiltinImage().begin(), BuiltinImage().end());
    ASSERT_EQ(good.size() % 65536, 49192u);
    for (std::size_t at : {std::size_t{8}, std::size_t{40}, std::size_t{49191}}) {
        Bytes bad = good;
        bad[at] ^= 0x01;
        const ImageVerdict v = ValidateImage(bad);
        EXPECT_EQ(v.check, ImageCheck::ChecksumMismatch) << "byte " << at;
        EXPECT_THAT(v.reason, HasSubstr("checksum mismatch: stored 0x"));
        EXPECT_THAT(v.reason, HasSubstr(", computed 0x"));
    }
    for (std::size_t at : {std::size_t{49192}, good.size() - 1}) {
        Bytes changed = good;
        changed[at] ^= 0x01;
        EXPECT_TRUE(ValidateImage(changed).accepted()) << "byte " << at;
    }
}

TEST(ValidateImage, LengthFieldMustEqualTheSize) {
    const Bytes good = Build("PRMA-9.13as", "d", Payload(100));
    for (std::int64_t delta : {-1, 1}) {
        Bytes bad = good;
        // The flag shares the 32-bit field with the length and must be put back, because this
        // image carries a date. The checksum can stay stale since the length is compared first.
        Put32(bad, 0, static_cast<std::uint32_t>(static_cast<std::int64_t>(bad.size()) + delta) |
                          kImageDateFlag);
        const ImageVerdict v = ValidateImage(bad);
        EXPECT_EQ(v.check, ImageCheck::LengthMismatch);
        EXPECT_THAT(v.reason, HasSubstr("image has " + std::to_string(good.size())));
    }
    Bytes truncated = good;
    truncated.pop_back();
    EXPECT_EQ(ValidateImage(truncated).check, ImageCheck::LengthMismatch);
}

TEST(ValidateImage, TooShortForTheFixedHeader) {
    for (std::size_t n : {0, 1, 7}) {
        // Seven bytes is the longest input that cannot hold the 8-byte fixed header.
        const Bytes tiny(n, 0);
        EXPECT_EQ(ValidateImage(tiny).check, ImageCheck::TooShort) << n;
    }
}

TEST(ValidateImage, WholeMultipleOf65536CoversNothing) {
    // 8 + 11 + 65517 = 65536 bytes: no byte is covered, only a stored 0 passes.
    Bytes image = Build("PRMA-10.65;", std::nullopt, Payload(65536 - 19));
    ASSERT_EQ(image.size(), 65536u);
    EXPECT_EQ(image[4], 0);
    EXPECT_EQ(image[5], 0);
    EXPECT_TRUE(ValidateImage(image).accepted());
    // With nothing covered the computed sum stays 0, so a stored 1 is enough to fail.
    Put16(image, 4, 1);
    EXPECT_EQ(ValidateImage(image).check, ImageCheck::ChecksumMismatch);
}

TEST(ValidateImage, OddCoveredLengthCountsTheLastByteAsLowHalf) {
    // 8 + 11 + 2 gives an odd total, which leaves the final payload byte without a partner when
    // the sum is taken over 16-bit words.
    const Bytes image = Build("PRMA-10.65;", std::nullopt, Payload(2));  // 21 bytes
    ASSERT_EQ(image.size() % 2, 1u);
    EXPECT_TRUE(ValidateImage(image).accepted());
}

// A missing date and an empty date both read back as "". The payload comparison shows that the
// payload start is still found in both layouts.
TEST(ValidateImage, DateFieldsOnlyWithTheFlag) {
    const ImageVerdict without = ValidateImage(Build("PRMA-10.65", std::nullopt, Payload(4)));
    ASSERT_TRUE(without.accepted());
    EXPECT_EQ(without.date, "");
    EXPECT_EQ(without.payload, Payload(4));

    const ImageVerdict empty_date = ValidateImage(Build("PRMA-10.65", "", Payload(4)));
    ASSERT_TRUE(empty_date.accepted());
    EXPECT_EQ(empty_date.date, "");
    EXPECT_EQ(empty_date.payload, Payload(4));
}

// The image ends right after the one-character date: 8 + 8 + 2 + 1 = 19 bytes. A payload of zero
// length is valid, not an error.
TEST(ValidateImage, HeaderAloneGivesAnEmptyPayload) {
    const ImageVerdict v = ValidateImage(Build("PRMA-1.0", "x", {}));
    ASSERT_TRUE(v.accepted());
    EXPECT_TRUE(v.payload.empty());
}

TEST(ValidateImage, VersionTextChecks) {
    Bytes no_number = Build("PRMA-1.0", std::nullopt, Payload(3));
    // The replacement has the same 8 characters as "PRMA-1.0", so the length fields stay right and
    // only the missing number can fail.
    std::copy_n("PRMA-bet", 8, no_number.begin() + 8);
    Reseal(no_number);
    ImageVerdict v = ValidateImage(no_number);
    EXPECT_EQ(v.check, ImageCheck::VersionInvalid);
    EXPECT_THAT(v.reason, HasSubstr("\"PRMA-bet\""));

    const ImageVerdict unknown = ValidateImage(Build("Unknown", std::nullopt, {}));
    ASSERT_TRUE(unknown.accepted());
    EXPECT_EQ(unknown.version.Type, "unk");
    EXPECT_EQ(unknown.version.Number, 1);
    EXPECT_EQ(unknown.version.Format(), "Empty");

    Bytes past_end = Build("PRMA-1.0", std::nullopt, Payload(3));
    // The image has 19 bytes, 11 of them after the fixed header. A version length of 12 runs one
    // byte past the end, while 11 is allowed and swallows the three payload bytes as suffix.
    Put16(past_end, 6, static_cast<std::uint16_t>(past_end.size() - 8 + 1));
    Reseal(past_end);
    EXPECT_EQ(ValidateImage(past_end).check, ImageCheck::VersionOutOfRange);
    Put16(past_end, 6, static_cast<std::uint16_t>(past_end.size() - 8));  // exactly to the end
    Reseal(past_end);
    const ImageVerdict to_end = ValidateImage(past_end);
    ASSERT_TRUE(to_end.accepted()) << to_end.reason;
    EXPECT_EQ(to_end.version.Suffix, "\x03\x0A\x11");  // the former payload bytes
    EXPECT_TRUE(to_end.payload.empty());

    // A zero byte ends the text early; the rest of the field is skipped, not payload.
    Bytes with_nul = Build("PRMA-1.0", std::nullopt, Payload(3));
    // The text now reads as "PRM", which has no dash and no number.
    with_nul[8 + 3] = 0;  // "PRM\0-1.0"
    Reseal(with_nul);
    EXPECT_EQ(ValidateImage(with_nul).check, ImageCheck::VersionInvalid);
}

TEST(ValidateImage, DateRunningPastTheEnd) {
    Bytes image = Build("PRMA-1.0", "01.01.2020", Payload(3));
    // The date length follows the 8-byte fixed header and the 8-byte version text. 14 overruns the
    // 13 bytes left after it by one, and 13 reaches exactly to the end.
    const std::size_t date_length_at = 8 + 8;
    Put16(image, date_length_at, static_cast<std::uint16_t>(10 + 3 + 1));
    Reseal(image);
    EXPECT_EQ(ValidateImage(image).check, ImageCheck::DateOutOfRange);
    Put16(image, date_length_at, static_cast<std::uint16_t>(10 + 3));  // date takes the payload
    Reseal(image);
    const ImageVerdict v = ValidateImage(image);
    ASSERT_TRUE(v.accepted());
    EXPECT_TRUE(v.payload.empty());

    // The flag set but not even room for the date length.
    Bytes no_room = Build("PRMA-1.0", std::nullopt, {});
    // The image is 16 bytes long and ends with the version text, so the two bytes of the date
    // length would already lie outside it.
    Put32(no_room, 0, static_cast<std::uint32_t>(no_room.size()) | kImageDateFlag);
    Reseal(no_room);
    EXPECT_EQ(ValidateImage(no_room).check, ImageCheck::DateOutOfRange);
}

TEST(ValidateImage, ChecksFirstFailureInOrder) {
    // Wrong length and wrong checksum at once: the length is reported.
    Bytes image = Build("PRMA-1.0", std::nullopt, Payload(10));
    // Byte 20 is payload in this 26-byte image, so the change spoils the checksum and nothing
    // else.
    image[20] ^= 0xFF;
    Put32(image, 0, 5);
    EXPECT_EQ(ValidateImage(image).check, ImageCheck::LengthMismatch);
}

using ImageFiles = testing_support::TempDirTest;

TEST_F(ImageFiles, ReadsAndValidatesWholeFiles) {
    const Bytes image = Build("PRMA-9.13as", "26.10.2010 15:51:35", Payload(5000));
    const ImageVerdict good = ReadImageFile(Write("good.eraw", image));
    ASSERT_TRUE(good.accepted()) << good.reason;
    EXPECT_EQ(good.payload, Payload(5000));

    Bytes truncated = image;
    truncated.resize(image.size() - 100);
    // The header still states the full length, so a file cut short is caught by validation. An
    // empty file can be read and therefore fails as TooShort, not as Unreadable.
    EXPECT_EQ(ReadImageFile(Write("cut.eraw", truncated)).check, ImageCheck::LengthMismatch);
    EXPECT_EQ(ReadImageFile(Write("empty.eraw", Bytes{})).check, ImageCheck::TooShort);
}

TEST_F(ImageFiles, UnreadablePathsAreRejectedWithTheReason) {
    const ImageVerdict missing = ReadImageFile(dir_ / "missing.eraw");
    EXPECT_EQ(missing.check, ImageCheck::Unreadable);
    EXPECT_THAT(missing.reason, HasSubstr("missing.eraw"));
    EXPECT_THAT(missing.reason, HasSubstr("No such file"));
    EXPECT_EQ(ReadImageFile(dir_).check, ImageCheck::Unreadable);
}

// A plain open of a pipe for reading blocks until a writer appears, and /dev/zero never reaches an
// end, so the file type has to be settled before any reading. The guard reports whether a reader
// got stuck on the pipe.
TEST_F(ImageFiles, OnlyRegularFilesAreReadAndNothingWaits) {
    testing_support::GuardedFifo fifo(dir_ / "pipe.eraw");
    ASSERT_TRUE(fifo.created());
    struct Case {
        std::filesystem::path path;
        const char* reason;
    };
    for (const Case& c : {Case{fifo.path(), "not a regular file"}, Case{"/dev/zero", "not a regular file"},
                          Case{dir_, "is a folder"}}) {
        const ImageVerdict v = ReadImageFile(c.path);
        EXPECT_EQ(v.check, ImageCheck::Unreadable) << c.path;
        EXPECT_THAT(v.reason, HasSubstr(c.reason)) << c.path;
        EXPECT_THAT(v.reason, HasSubstr(c.path.string())) << c.path;
    }
    EXPECT_FALSE(fifo.reader_waited());
}

// A file whose header is valid for its size, sparse so that it costs no disk.
std::filesystem::path SparseImage(const std::filesystem::path& path, std::uint32_t length) {
    // The vector starts zeroed, which leaves the stored checksum at 0, the right value when no
    // byte is covered.
    Bytes header(kImageFixedHeader + 8);
    Put32(header, 0, length);
    Put16(header, 6, 8);
    const std::string version = "PRMA-1.0";
    std::copy(version.begin(), version.end(), header.begin() + kImageFixedHeader);
    // The checksum covers the first length mod 65536 bytes: none for the lengths used here.
    EXPECT_EQ(length % 65536, 0u);
    // The temporary stream is closed at the end of this statement, so the header is on file before
    // resize_file extends it with zeros.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(header.data()),
                                                static_cast<std::streamsize>(header.size()));
    std::filesystem::resize_file(path, length);
    return path;
}

TEST_F(ImageFiles, FilesLongerThanAnyWritableImageAreRefusedUnread) {
    for (const std::uint32_t length : {1u << 30, 0x7FFF0000u}) {
        // The header is consistent with the file size, so size alone can cause the refusal. The
        // cap of 655368 equals 8 + 65535 + 2 + 65535 + 524288: the fixed header, the longest
        // version, the date length, the longest date and the largest payload.
        const FileRead read = ReadWholeImageFile(SparseImage(dir_ / "huge.eraw", length));
        ASSERT_TRUE(read.failure.has_value()) << length;
        EXPECT_EQ(read.failure->check, ImageCheck::TooLarge);
        EXPECT_TRUE(read.bytes.empty());
        EXPECT_EQ(read.failure->size, length);
        EXPECT_THAT(read.failure->reason, HasSubstr(std::to_string(length) + " bytes"));
        EXPECT_THAT(read.failure->reason, HasSubstr("at most 655368"));
    }
    // The cap itself is read; one byte more is not.
    const auto path = dir_ / "edge.eraw";
    // resize_file needs an existing file. The zeros it adds give a length field of 0, so a file at
    // the cap gets as far as the length check and fails there.
    std::ofstream(path).close();
    std::filesystem::resize_file(path, kMaxImageFileLength);
    EXPECT_EQ(ReadImageFile(path).check, ImageCheck::LengthMismatch);
    std::filesystem::resize_file(path, kMaxImageFileLength + 1);
    EXPECT_EQ(ReadImageFile(path).check, ImageCheck::TooLarge);
}

TEST(ValidateImage, PayloadLongerThanAWriteCanTakeIsRefused) {
    const Bytes fits = Build("PRMA-1.0", std::nullopt, Bytes(kMaxImagePayloadLength, 0x11));
    ASSERT_TRUE(ValidateImage(fits).accepted());
    Bytes longer = fits;
    // One more byte makes the payload 524289 long. Length and checksum are both renewed, since
    // either one would otherwise be reported first; the covered range also grows, from 16 to 17
    // bytes.
    longer.push_back(0x11);
    Put32(longer, 0, static_cast<std::uint32_t>(longer.size()));
    Put16(longer, 4, Checksum16ExcludingField(longer.data(), static_cast<std::uint16_t>(longer.size()), 4));
    const ImageVerdict v = ValidateImage(longer);
    EXPECT_EQ(v.check, ImageCheck::PayloadTooLarge);
    EXPECT_THAT(v.reason, HasSubstr("524289 bytes"));
    EXPECT_THAT(BuildImage("PRMA-1.0", std::nullopt, Bytes(kMaxImagePayloadLength + 1)).error,
                HasSubstr("more than the 524288"));
}

TEST(ValidateImage, ReasonsShowHeaderTextsWithControlCharactersEscaped) {
    Bytes image = Build("PRMA-1.0", std::nullopt, Payload(4));
    // These are 8 bytes, the same as the version text they replace, so no other field has to
    // change. The reason must show the escape byte as the four characters \x1B and turn 0xE0 into
    // D0 B0, the UTF-8 form of U+0430.
    const std::string hostile = "\x1B[8m\xE0xyz";  // hides what follows on a terminal; no version
    std::copy(hostile.begin(), hostile.end(), image.begin() + 8);
    Put16(image, 4, Checksum16ExcludingField(image.data(), static_cast<std::uint16_t>(image.size()), 4));
    const ImageVerdict v = ValidateImage(image);
    ASSERT_EQ(v.check, ImageCheck::VersionInvalid);
    EXPECT_THAT(v.reason, HasSubstr("\"\\x1B[8m\xD0\xB0xyz\""));
    EXPECT_EQ(v.reason.find('\x1B'), std::string::npos);
}

TEST(BuildImage, RefusesWhatTheFormatCannotCarry) {
    EXPECT_THAT(BuildImage("PRMA-beta", std::nullopt, {}).error, HasSubstr("no version number"));
    // Version and date lengths are stored in 16 bits, so a text of 70000 characters cannot be
    // described by the header.
    EXPECT_THAT(BuildImage(std::string(70000, 'A'), std::nullopt, {}).error,
                HasSubstr("longer than 65535"));
    EXPECT_THAT(BuildImage("PRMA-1.0", std::string(70000, 'd'), {}).error,
                HasSubstr("longer than 65535"));
    EXPECT_TRUE(BuildImage("PRMA-1.0", std::nullopt, {}).error.empty());
}

TEST(BuildImage, RoundTripsThroughValidation) {
    // The whole image has 8 + 11 + 2 + 5 + 70001 = 70027 bytes, so the checksum covers the first
    // 4491.
    const Bytes payload = Payload(70001);  // covered range wraps past 65536
    const ImageVerdict v = ValidateImage(Build("SOLO-10.05x", "today", payload));
    ASSERT_TRUE(v.accepted()) << v.reason;
    // version_text keeps the original spelling, whereas formatting the parsed number would drop
    // the zero and give 10.5.
    EXPECT_EQ(v.version_text, "SOLO-10.05x");
    EXPECT_EQ(v.date, "today");
    EXPECT_EQ(v.payload, payload);
}

}  // namespace
}  // namespace ff

/*
 * Checks that reading and writing by path work on regular files only and report anything else as
 * an error that names the path. Reads are capped by size; writes replace the old content. A FIFO,
 * device files, folders and missing paths stand for what must be refused without blocking.
 */
#include "link/regular_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/guarded_fifo.h"
#include "support/temp_dir.h"

namespace ff {
namespace {

using testing::HasSubstr;
using RegularFile = testing_support::TempDirTest;

// The cap is inclusive: five bytes pass with a cap of 5. With a cap of 4 no bytes are returned,
// but `size` still tells the real length.
TEST_F(RegularFile, ReadsWholeFilesUpToTheCap) {
    const std::vector<std::uint8_t> bytes = {1, 2, 0, 255, 10};
    const std::string path = Write("f", bytes);
    const RegularFileRead read = ReadRegularFile(path, bytes.size());
    ASSERT_TRUE(read.ok()) << read.error;
    EXPECT_EQ(read.bytes, bytes);
    EXPECT_TRUE(read.error.empty());

    const RegularFileRead over = ReadRegularFile(path, bytes.size() - 1);
    EXPECT_EQ(over.failure, FileReadFailure::TooLarge);
    EXPECT_TRUE(over.bytes.empty());
    EXPECT_EQ(over.size, bytes.size());
    EXPECT_THAT(over.error, HasSubstr("5 bytes, more than the 4"));
}

TEST_F(RegularFile, RefusesWhatIsNotARegularFileBeforeReadingIt) {
    testing_support::GuardedFifo fifo(dir_ / "fifo");
    ASSERT_TRUE(fifo.created());
    struct Case {
        std::filesystem::path path;
        FileReadFailure failure;
        const char* error;
    };
    // /dev/zero has no end and a FIFO without a writer can block its reader, so both must be
    // refused by type before any read.
    for (const Case& c : {Case{fifo.path(), FileReadFailure::NotRegular, "not a regular file"},
                          Case{"/dev/zero", FileReadFailure::NotRegular, "not a regular file"},
                          Case{dir_, FileReadFailure::NotRegular, "is a folder"},
                          Case{dir_ / "missing", FileReadFailure::Missing, "No such file"},
                          Case{dir_ / "missing" / "below", FileReadFailure::Missing, "No such file"}}) {
        const RegularFileRead read = ReadRegularFile(c.path, 1 << 20);
        EXPECT_EQ(read.failure, c.failure) << c.path;
        EXPECT_THAT(read.error, HasSubstr(c.path.string() + ": " + c.error));
        EXPECT_TRUE(read.bytes.empty());
    }
    EXPECT_FALSE(fifo.reader_waited());
}

TEST_F(RegularFile, ErrorsShowTheNameWithoutControlCharacters) {
    // The file does not exist, so its name comes back in the error. Only the bytes 0x1B and 0xFF
    // are escaped; the printable "[8m" stays.
    const RegularFileRead read = ReadRegularFile(dir_ / "a\x1B[8m\xFF", 10);
    EXPECT_THAT(read.error, HasSubstr("a\\x1B[8m\\xFF: No such file"));
}

TEST_F(RegularFile, WritesReplaceTheContentOfRegularFilesOnly) {
    const auto path = dir_ / "out";
    ASSERT_EQ(WriteRegularFile(path, "first, longer content"), std::nullopt);
    // Shorter than the first text, so leftover bytes would show if the file were not cut to the
    // new length.
    ASSERT_EQ(WriteRegularFile(path, "second"), std::nullopt);
    EXPECT_EQ(ReadRegularFile(path, 100).bytes, (std::vector<std::uint8_t>{'s', 'e', 'c', 'o', 'n', 'd'}));

    testing_support::GuardedFifo fifo(dir_ / "fifo");
    ASSERT_TRUE(fifo.created());
    struct Case {
        std::filesystem::path path;
        int error_number;
    };
    // /dev/null can be opened for writing, so no errno explains its refusal and the number is 0.
    for (const Case& c : {Case{fifo.path(), ENXIO},  // no reader: refused, not waited on
                          Case{"/dev/null", 0}, Case{dir_, EISDIR}, Case{dir_ / "missing" / "out", ENOENT}}) {
        const auto error = WriteRegularFile(c.path, "x");
        ASSERT_TRUE(error.has_value()) << c.path;
        EXPECT_EQ(error->error_number, c.error_number) << c.path;
        EXPECT_THAT(error->text, HasSubstr(c.path.string() + ": ")) << c.path;
    }
    EXPECT_FALSE(fifo.reader_waited());
}

}  // namespace
}  // namespace ff

#include "image/firmware_version.h"

#include <gtest/gtest.h>

#include "tests/support/case_name.h"

namespace ff {
namespace {

struct ParseCase {
    const char* text;
    bool result;
    const char* type;
    std::uint16_t number;
    const char* suffix;
    const char* formatted;
};

class ParseIntoClearedRecord : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseIntoClearedRecord, GivesFieldsAndTextForm) {
    const ParseCase& c = GetParam();
    TFirmwareVersion v;
    EXPECT_EQ(v.Parse(c.text), c.result);
    EXPECT_EQ(v.Type, c.type);
    EXPECT_EQ(v.Number, c.number);
    EXPECT_EQ(v.Suffix, c.suffix);
    EXPECT_EQ(v.Format(), c.formatted);
    EXPECT_EQ(v.PartId, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    WorkedExamplesAndEdges, ParseIntoClearedRecord,
    testing::Values(ParseCase{"PRMA-10.65;", true, "PRMA", 1065, ";", "PRMA-10.65;"},
                    ParseCase{"PRMA-9.13as", true, "PRMA", 913, "as", "PRMA-9.13as"},
                    ParseCase{"SOLO-10.05", true, "SOLO", 1005, "", "SOLO-10.5"},
                    ParseCase{"AIRC-1.2.3b", true, "AIRC", 102, "b", "AIRC-1.2b"},
                    ParseCase{"Unknown", true, "unk", 1, "", "Empty"},
                    ParseCase{"PRMA-10", false, "PRMA", 0, "", "PRMA-0.0"},
                    ParseCase{"10.65", false, "", 0, "", "-0.0"},
                    ParseCase{"PRMA-X-10.65", false, "PRMA", 0, "", "PRMA-0.0"},
                    ParseCase{"unknown", false, "", 0, "", "-0.0"},
                    ParseCase{"PRMA-700.0", true, "PRMA", 4464, "", "PRMA-44.64"},
                    ParseCase{"PRMA-1.234", true, "PRMA", 334, "", "PRMA-3.34"},
                    ParseCase{"-1.2", false, "", 0, "", "-0.0"},
                    // sscanf-style: white space and signs before each number; the "." must
                    // follow the first number at once.
                    ParseCase{"PRMA- 1.+2x", true, "PRMA", 102, " 1.+2x", "PRMA-1.2 1.+2x"},
                    ParseCase{"PRMA-1 .2", false, "PRMA", 0, "", "PRMA-0.0"},
                    ParseCase{"PRMA-1.-1", true, "PRMA", 99, "-1", "PRMA-0.99-1"}),
    [](const auto& row) { return testing_support::CaseName(row.index, row.param.text); });

TEST(FirmwareVersion, TextEndsAtFirstZeroByte) {
    TFirmwareVersion v;
    // The explicit length of 12 carries the zero byte and "xyz" into Parse; a plain literal would
    // end at the zero.
    EXPECT_TRUE(v.Parse(std::string_view("PRMA-1.2\0xyz", 12)));
    EXPECT_EQ(v.Suffix, "");
    EXPECT_EQ(v.Number, 102);
}

TEST(FirmwareVersion, NonAsciiBytesAreNeverDigits) {
    TFirmwareVersion v;
    EXPECT_TRUE(v.Parse("PRMA-1.2\xB9"));
    EXPECT_EQ(v.Suffix, "\xB9");
}

// A caller that reuses a record must clear it first, or a text without a suffix inherits the
// previous one.
TEST(FirmwareVersion, ParseKeepsFieldsItDoesNotSet) {
    TFirmwareVersion v;
    v.Suffix = "as";
    v.PartId = 0x26013F37;
    ASSERT_TRUE(v.Parse("PRMA-10.65"));
    EXPECT_EQ(v.Suffix, "as");
    EXPECT_EQ(v.PartId, 0x26013F37u);

    v.Number = 77;
    ASSERT_TRUE(v.Parse("Unknown"));
    EXPECT_EQ(v.Suffix, "as");  // "Unknown" sets only type and number

    v.Number = 77;
    EXPECT_FALSE(v.Parse("PRMA-beta"));
    EXPECT_EQ(v.Number, 77);  // a failed number keeps the old one
}

TEST(FirmwareVersion, ClearEmptiesEverything) {
    TFirmwareVersion v{"PRMA", "as", 913, 42};
    v.Clear();
    EXPECT_EQ(v, TFirmwareVersion{});
    EXPECT_EQ(v.Format(), "-0.0");
}

// Leading zeros may go, since 1005 prints as 10.5 and reads back as 10 * 100 + 5. PartId is 0
// throughout because the text does not carry it.
TEST(FirmwareVersion, FormatThenParseRoundTrips) {
    for (const TFirmwareVersion& original :
         {TFirmwareVersion{"PRMA", ";", 1065, 0}, TFirmwareVersion{"SOLO", "", 1005, 0},
          TFirmwareVersion{"X", "as", 65535, 0}, TFirmwareVersion{"AIRC", "b c", 0, 0}}) {
        TFirmwareVersion parsed;
        ASSERT_TRUE(parsed.Parse(original.Format())) << original.Format();
        EXPECT_EQ(parsed, original) << original.Format();
    }
}

}  // namespace
}  // namespace ff

#include "image/compatibility.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/case_name.h"

namespace ff {
namespace {

TFirmwareVersion V(const char* type, std::uint16_t number) { return {type, "", number, 0}; }

struct Case {
    const char* device_type;
    std::uint16_t loader_number;
    const char* image_type;
    std::uint16_t image_number;
    bool dont_check_version;
    const char* refusal;  // nullptr: passes
};

class Compatibility : public testing::TestWithParam<Case> {};

TEST_P(Compatibility, OutcomeOfTheOrderedRules) {
    const Case& c = GetParam();
    const auto refusal = CheckCompatibility(V(c.device_type, 1065), V("", c.loader_number),
                                            V(c.image_type, c.image_number), {c.dont_check_version});
    if (c.refusal == nullptr) {
        EXPECT_FALSE(refusal.has_value()) << *refusal;
    } else {
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(*refusal, c.refusal);
    }
}

const char* const kGen = kTextIncompatibleGeneration;
const char* const kType = kTextIncompatibleType;

INSTANTIATE_TEST_SUITE_P(
    TableOfOutcomes, Compatibility,
    testing::Values(Case{"PRMA", 103, "PRMA", 900, false, kGen},
                    Case{"PRMA", 103, "PRMA", 900, true, nullptr},
                    Case{"PRMA", 104, "PRMA", 899, false, kGen},
                    Case{"PRMA", 104, "PRMA", 1065, false, nullptr},
                    Case{"SOLO", 104, "PRMA", 1065, false, nullptr},
                    Case{"PRMA", 0, "PRMA", 1065, false, kGen},
                    Case{"PRMA", 104, "PRMW", 1065, false, kType},
                    Case{"PRMA", 104, "PRMW", 304, false, kGen},
                    Case{"PRMA", 104, "PRMW", 1065, true, kType},
                    Case{"AIRC", 0, "PRMW", 304, false, nullptr},
                    Case{"AIRC", 200, "PRMW", 304, true, nullptr},
                    Case{"AIRC", 0, "PRMW", 303, false, kType},
                    Case{"AIRC", 103, "AIRC", 1065, false, nullptr},
                    Case{"", 0, "XYZ", 5, false, nullptr},
                    Case{"unk", 0, "XYZ", 5, false, nullptr},
                    Case{"PRMA", 104, "prma", 1065, false, kType},
                    Case{"SOLO", 103, "SOLO", 899, false, nullptr}),
    [](const auto& row) {
        const Case& c = row.param;
        return testing_support::CaseName(std::string("device ") + c.device_type + " loader " +
                                         std::to_string(c.loader_number) + " image " + c.image_type + " " +
                                         std::to_string(c.image_number) +
                                         (c.dont_check_version ? " version unchecked" : ""));
    });

TEST(CheckGeneration, OnlyTheTwoMainFamiliesAreJudged) {
    EXPECT_TRUE(CheckGeneration(V("AIRC", 0), V("", 0), V("AIRC", 2000)));
    EXPECT_TRUE(CheckGeneration(V("", 0), V("", 0), V("PRMA", 2000)));
    EXPECT_FALSE(CheckGeneration(V("SOLO", 0), V("", 0), V("PRMA", 2000)));
}

}  // namespace
}  // namespace ff

#include "link/text.h"

#include <gtest/gtest.h>

namespace ff {
namespace {

TEST(PrintableText, EscapesControlsAndBrokenBytesKeepsEverythingElse) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"PRMA-10.65;", "PRMA-10.65;"},
        {"Прибор заблокирован", "Прибор заблокирован"},
        {"12\x1b[8m34", "12\\x1B[8m34"},          // hides what follows on a terminal
        {"a\rb\nc\td\x7f", "a\\x0Db\\x0Ac\\x09d\\x7F"},
        {"\xc2\x9b" "2J", "\\xC2\\x9B2J"},          // C1 CSI
        {"\xc2\xa0", "\xc2\xa0"},                   // no-break space is printable
        {"\xe0\x80\x80", "\\xE0\\x80\\x80"},        // overlong
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},        // surrogate
        {"\xcf", "\\xCF"},                          // cut short
        {std::string("a\0b", 3), "a\\x00b"},
    };
    for (const auto& c : cases) EXPECT_EQ(PrintableText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ff

// The exit codes' one table: their order for several devices, and the documentation that must
// say the same.
#include "cli/exit_codes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace ff::cli {
namespace {

// Holds the exit code table, the choice of one code for several devices, the help and two
// documents to one another. OrderText joins the codes by severity with a comma and a space, and
// the help, docs/cli.md and the manual page must each contain that exact string, so a changed
// severity means changing both documents. ReadSource gives an empty string for a file it cannot
// open, which the searches then report as missing text.
std::string ReadSource(const std::string& path) {
    std::ifstream in(std::string(FLASHFEEDER_SOURCE_DIR) + "/" + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string OrderText() {
    std::string text;
    for (int code : CodesBySeverity()) text += (text.empty() ? "" : ", ") + std::to_string(code);
    return text;
}

TEST(ExitCodes, SeveralDevicesEndWithTheMostSevere) {
    struct Case {
        std::vector<int> codes;
        int expected;
    };
    // The place in the list does not count: in the busy case the write failure wins from the
    // middle.
    const std::vector<Case> cases = {
        {{}, kExitSuccess},
        {{kExitSuccess, kExitSuccess}, kExitSuccess},
        {{kExitWriteFailed, kExitNotConfirmed}, kExitWriteFailed},  // not the highest number
        {{kExitNotConfirmed, kExitSuccess}, kExitNotConfirmed},
        {{kExitMismatch, kExitNotConfirmed}, kExitMismatch},
        {{kExitBusy, kExitWriteFailed, kExitSuccess}, kExitWriteFailed},
        {{kExitRecordFailed, kExitNotConfirmed}, kExitRecordFailed},
        {{kExitRecordFailed, kExitWriteFailed}, kExitWriteFailed},
        {{kExitInterrupted, kExitImageRefused}, kExitInterrupted},
        {{kExitSuccess, 77}, 77},  // a code the table does not know is never hidden
    };
    for (const Case& c : cases) {
        std::string shown;
        for (int code : c.codes) shown += std::to_string(code) + " ";
        EXPECT_EQ(MostSevere(c.codes), c.expected) << shown;
    }
}

TEST(ExitCodes, EveryCodeHasOneEntry) {
    std::set<int> codes;
    std::set<int> severities;
    for (const ExitCodeEntry& e : kExitCodes) {
        EXPECT_TRUE(codes.insert(e.code).second) << e.code;
        EXPECT_TRUE(severities.insert(e.severity).second) << "two codes of one severity: " << e.code;
    }
    // The set is sorted, so its first element is the lowest severity; success must hold it, or it
    // would hide another device's failure.
    EXPECT_EQ(SeverityOf(kExitSuccess), *severities.begin());
}

TEST(ExitCodes, TheHelpIsMadeFromTheTable) {
    const std::string help = ExitCodesHelp();
    for (const ExitCodeEntry& e : kExitCodes) {
        EXPECT_NE(help.find(std::to_string(e.code) + " " + e.summary), std::string::npos) << e.code;
    }
    EXPECT_NE(help.find(OrderText()), std::string::npos) << help;
}

// docs/cli.md's table lists exactly the table's codes, and its words for several devices give the
// table's order; so does the manual page.
TEST(ExitCodes, TheDocumentationSaysTheSame) {
    const std::string doc = ReadSource("docs/cli.md");
    const auto section = doc.find("## Exit codes");
    ASSERT_NE(section, std::string::npos);
    // When no heading follows, end is npos and the huge length is clamped by substr to the rest of
    // the file.
    const auto end = doc.find("\n## ", section + 1);
    const std::string table = doc.substr(section, end - section);
    std::set<int> documented;
    // Only rows whose first cell is a bare number match, which leaves out the heading and the rule
    // below it.
    const std::regex row(R"(\n\| ([0-9]+) \|)");
    for (auto it = std::sregex_iterator(table.begin(), table.end(), row); it != std::sregex_iterator(); ++it) {
        documented.insert(std::stoi((*it)[1]));
    }
    std::set<int> known;
    for (const ExitCodeEntry& e : kExitCodes) known.insert(e.code);
    EXPECT_EQ(documented, known);
    std::string flat = table;
    // The order may be wrapped over two lines in the text; with newlines as spaces it still
    // matches.
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    EXPECT_NE(flat.find(OrderText()), std::string::npos) << "docs/cli.md gives another order than " << OrderText();

    std::string man = ReadSource("packaging/man/flashfeeder-cli.1");
    std::replace(man.begin(), man.end(), '\n', ' ');
    EXPECT_NE(man.find(OrderText()), std::string::npos) << "the manual page gives another order";
    for (const ExitCodeEntry& e : kExitCodes) {
        // The space after the number keeps code 1 from being found in an entry such as 10; a
        // number at a line's end also has one, from the replaced newline.
        EXPECT_NE(man.find(".B " + std::to_string(e.code) + " "), std::string::npos) << e.code;
    }
}

}  // namespace
}  // namespace ff::cli

// The shell completions offer every command and option the program's own help lists, in the
// place where the help lists it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace ff {
namespace {

using testing_support::ProgramRun;
using testing_support::RunProgram;
using Words = std::set<std::string>;

// Runs the program with --help for a command path and collects the long options and commands it
// prints, then looks for them in what the shells would offer. HelpOf fills two sets; Bash and Fish
// start the real shells on the same path and return their candidates as a set, which must contain
// every word of the help. For zsh the completion file is only parsed, and its text is cut into
// parts that are searched for the options. Nothing is kept between calls, so each path is checked
// on its own.
class Completion : public testing_support::TempDirTest {
protected:
    // The long options and the commands the help of `path` shows.
    void HelpOf(const std::vector<std::string>& path, Words& options, Words& commands) {
        std::vector<std::string> args = path;
        args.push_back("--help");
        const ProgramRun help = RunProgram(CLI_PROGRAM, args, dir_);
        // A fatal assertion only leaves this function, which must return void for it to compile.
        // The caller goes on with both sets empty.
        ASSERT_EQ(help.exit_code, 0) << help.err;
        const std::regex option(R"((?:^|[ ,])(--[a-z][a-z-]*))");
        std::istringstream lines(help.out);
        bool in_commands = false;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("Subcommands:", 0) == 0) in_commands = true;
            if (line.rfind("  -", 0) == 0) {
                // The search starts past the two-space indent, so it finds the gap before the
                // description. From "  -n,--name  Like --other" only "  -n,--name" is kept, and
                // --other is not taken for an option here. Without a gap the whole line is kept.
                const std::string head = line.substr(0, line.find("  ", 2));
                for (std::sregex_iterator m(head.begin(), head.end(), option), end; m != end; ++m) {
                    options.insert((*m)[1]);
                }
            } else if (in_commands && line.rfind("  ", 0) == 0) {
                std::istringstream words(line);
                std::string name;
                words >> name;
                commands.insert(name);
            }
        }
    }
    static Words Lines(const std::string& text) {
        Words words;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // fish puts a tab and a description after a candidate; a line without a tab is kept
            // whole. The blank line printf prints for an empty COMPREPLY is dropped.
            if (!line.empty()) words.insert(line.substr(0, line.find('\t')));
        }
        return words;
    }
    static std::string Joined(const std::vector<std::string>& words) {
        std::string text;
        // The trailing space matters: with an empty word the cursor then stands at the start of a
        // new word, not at the end of the last one.
        for (const auto& w : words) text += w + " ";
        return text;
    }
    // What bash offers after `flashfeeder-cli PATH WORD`.
    Words Bash(const std::vector<std::string>& path, const std::string& word) {
        const std::string line = "flashfeeder-cli " + Joined(path) + word;
        // Sets the variables bash would set on Tab and calls the completion function directly.
        // read drops the trailing space, so an empty word is appended by hand: "flashfeeder-cli
        // records " gives two words, then a third empty one, and COMP_CWORD is 2. The line stands
        // in single quotes, so no path or word may hold one.
        const std::string script =
            "source /usr/share/bash-completion/bash_completion; source " COMPLETIONS_DIR "/flashfeeder-cli; "
            "COMP_LINE='" + line + "'; COMP_POINT=${#COMP_LINE}; read -ra COMP_WORDS <<<\"$COMP_LINE\"; " +
            (word.empty() ? "COMP_WORDS+=(''); " : "") +
            "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _flashfeeder_cli; printf '%s\\n' \"${COMPREPLY[@]}\"";
        const ProgramRun run = RunProgram("/bin/bash", {"-c", script}, dir_);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return Lines(run.out);
    }
    // What fish offers there.
    Words Fish(const std::vector<std::string>& path, const std::string& word) {
        const std::string script = "source " COMPLETIONS_DIR "/flashfeeder-cli.fish; complete -C 'flashfeeder-cli " +
                                   Joined(path) + word + "'";
        const ProgramRun run = RunProgram("/usr/bin/fish", {"--no-config", "-c", script}, dir_);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return Lines(run.out);
    }
};

TEST_F(Completion, BashAndFishOfferEveryCommandAndOptionOfTheHelpWhereItIsTaken) {
    const std::vector<std::vector<std::string>> paths = {
        {}, {"list"}, {"info"}, {"flash"}, {"selftest"}, {"records"}, {"records", "list"}, {"records", "show"},
        {"records", "sync"}};
    for (const auto& path : paths) {
        Words options, commands;
        HelpOf(path, options, commands);
        // Without this, an empty set would let the loops below pass with nothing checked.
        ASSERT_FALSE(options.empty()) << Joined(path);
        const Words bash_options = Bash(path, "--");
        const Words fish_options = Fish(path, "--");
        for (const std::string& o : options) {
            EXPECT_TRUE(bash_options.contains(o)) << "bash, " << Joined(path) << ": " << o;
            EXPECT_TRUE(fish_options.contains(o)) << "fish, " << Joined(path) << ": " << o;
        }
        const Words bash_commands = Bash(path, "");
        const Words fish_commands = Fish(path, "");
        for (const std::string& c : commands) {
            EXPECT_TRUE(bash_commands.contains(c)) << "bash, " << Joined(path) << ": " << c;
            EXPECT_TRUE(fish_commands.contains(c)) << "fish, " << Joined(path) << ": " << c;
        }
    }
    // An option of one command is not offered for another.
    EXPECT_FALSE(Bash({"records", "show"}, "--").contains("--since"));
    EXPECT_FALSE(Fish({"records", "show"}, "--").contains("--since"));
    EXPECT_FALSE(Bash({"list"}, "--").contains("--loop"));
}

// zsh cannot be driven from outside as simply: its completion must parse, and name every option
// of each command's help inside that command's part.
TEST_F(Completion, ZshNamesEveryOptionOfEachCommandInItsPart) {
    const std::string file = COMPLETIONS_DIR "/_flashfeeder-cli";
    // With -n zsh reads the file without running it.
    const ProgramRun syntax = RunProgram("/usr/bin/zsh", {"-n", file}, dir_);
    EXPECT_EQ(syntax.exit_code, 0) << syntax.err;
    const std::string text = testing_support::ReadAll(file);
    // Gives the text from `start` up to the next `end`. A missing `start` gives an empty string,
    // so the options sought there are reported as not named.
    auto part = [&text](const std::string& start, const std::string& end) {
        const auto from = text.find(start);
        return from == std::string::npos ? std::string() : text.substr(from, text.find(end, from + 1) - from);
    };
    struct Case {
        std::vector<std::string> path;
        std::string part;
    };
    const std::string globals = part("global=(", "\n)");
    const std::string selection = part("selection=(", ")\n");
    const std::string reading = part("reading=(", "\n)");
    // The indent in the labels is part of the search: "    list)" with four spaces cannot match a
    // label indented by two. Where parts are joined, an option may stand in either.
    for (const Case& c : std::vector<Case>{
             {{}, globals},
             {{"info"}, selection},
             {{"selftest"}, selection},
             {{"flash"}, part("  flash)", ";;") + selection},
             {{"records", "list"}, part("    list)", ";;") + reading},
             {{"records", "yield"}, part("    yield)", ";;") + reading},
             {{"records", "repeats"}, reading},
             {{"records", "show"}, part("    show)", ";;")},
         }) {
        Words options, commands;
        HelpOf(c.path, options, commands);
        // The bracket after the name keeps a longer option from passing for a shorter one:
        // "--name-all[" does not contain "--name[".
        for (const std::string& o : options) {
            if (o == "--help") continue;  // offered with the global options
            // `--name[description]`, or `{-n,--name}'[description]'` for a short and a long spelling.
            const bool named = c.part.find(o + "[") != std::string::npos || c.part.find(o + "}'[") != std::string::npos;
            EXPECT_TRUE(named) << "zsh, " << Joined(c.path) << ": " << o;
        }
    }
}

}  // namespace
}  // namespace ff

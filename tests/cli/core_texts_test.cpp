// The core's texts in the user's language: which language, and the English read from the
// window's translation file.
#include "cli/core_texts.h"

#include <gtest/gtest.h>

#include <map>

#include "flash/worker_line.h"
#include "link/text_catalog.h"

namespace ff::cli {
namespace {

// Checks which locale settings make the core speak English, how translations are read out of the
// XML, and that the worker lines then hold no Cyrillic. A map stands in for the process
// environment, so the machine's own locale plays no part. The installed text catalogue is shared
// state that outlives a test, so the test that installs one empties it at its end.
EnvironmentReader Environment(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const char* name) -> std::optional<std::string> {
        const auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

TEST(CoreTexts, TheLanguageFollowsTheLocale) {
    struct Case {
        std::map<std::string, std::string> environment;
        bool english;
    };
    // LC_ALL, LC_MESSAGES and LANG settle the locale in that order, and LANGUAGE then chooses
    // within it. In de:ru:en the unknown de is passed over and ru comes before en, so the texts
    // stay Russian, while de_DE alone falls to English.
    const std::vector<Case> cases = {
        {{}, false},                                                   // nothing set: the C locale
        {{{"LANG", "C"}}, false},
        {{{"LANG", "C.UTF-8"}}, false},
        {{{"LANG", "POSIX"}}, false},
        {{{"LANG", "ru_RU.UTF-8"}}, false},
        {{{"LANG", "en_US.UTF-8"}}, true},
        {{{"LANG", "de_DE.UTF-8"}}, true},                              // as the program's own messages
        {{{"LANG", "ru_RU.UTF-8"}, {"LC_ALL", "en_GB.UTF-8"}}, true},   // LC_ALL first
        {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "ru_RU.UTF-8"}}, false},
        {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", ""}}, true},              // empty is unset
        {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "de:ru:en"}}, false},   // the first known of the list
        {{{"LANG", "ru_RU.UTF-8"}, {"LANGUAGE", "en"}}, true},
        {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "en"}}, false},             // the C locale is not overridden
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& [name, value] : c.environment) shown += name + "=" + value + " ";
        EXPECT_EQ(WantsEnglishCoreTexts(Environment(c.environment)), c.english) << shown;
    }
}

TEST(CoreTexts, FinishedTranslationsAreRead) {
    const CoreTexts texts = ReadFinishedTranslations(
        "<TS><context><name>ff</name>"
        "<message><source>Сектор %d записан</source><translation>Sector %d written</translation></message>"
        "<message><source>a &amp; b &lt;c&gt;</source><translation>&quot;x&apos;&#65;&#x42;</translation></message>"
        "<message><source>не готово</source><translation type=\"unfinished\">half</translation></message>"
        "<message><source>пусто</source><translation></translation></message>"
        "<message><source>пусто2</source><translation/></message>"
        "<message><source>плохо</source><translation>&bogus;</translation></message>"
        "<message><source>оборвано</source><translation>cut");
    // Five of the seven messages are dropped: unfinished, empty, self-closed, holding an unknown
    // entity, and cut off before its closing tag.
    EXPECT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts.at("Сектор %d записан"), "Sector %d written");
    // Entities are decoded in the source as well as in the translation, since the source is the
    // lookup key; decimal 65 gives A and hexadecimal 42 gives B.
    EXPECT_EQ(texts.at("a & b <c>"), "\"x'AB");
}

// Russian letters start with byte D0 or D1 in UTF-8, and neither can be a continuation byte, so a
// byte search is enough.
bool HasCyrillic(const std::string& text) {
    return text.find("\xD0") != std::string::npos || text.find("\xD1") != std::string::npos;
}

// Every line of the write job has its English: none is left in Russian under an English locale.
TEST(CoreTexts, EveryWorkerLineHasItsEnglish) {
    InstallCoreTexts(Environment({{"LANG", "en_US.UTF-8"}}));
    // Relies on the kinds being numbered from 0 without gaps up to JobEnd; one placed after JobEnd
    // would not be tried.
    for (int k = 0; k <= static_cast<int>(WorkerLineKind::JobEnd); ++k) {
        for (bool flag : {false, true}) {
            WorkerLine line;
            line.kind = static_cast<WorkerLineKind>(k);
            line.sector = 4;
            line.block = 1;
            line.blocks = 8;
            line.ok = flag;
            line.erase = flag;
            const std::string text = WorkerLineBody(line);
            EXPECT_FALSE(HasCyrillic(text)) << WorkerLineKindName(line.kind) << ": " << text;
        }
    }
    InstallCoreTexts(Environment({{"LANG", "C"}}));
    WorkerLine line;
    line.kind = WorkerLineKind::SectorWritten;
    line.sector = 4;
    EXPECT_EQ(WorkerLineBody(line), "Сектор 4 записан");
    InstallTextCatalog({});
}

}  // namespace
}  // namespace ff::cli

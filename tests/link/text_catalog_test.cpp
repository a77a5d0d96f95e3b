/*
 * Checks the lookup of translated texts and the filling of numbered patterns. `InstallTextCatalog`
 * sets one catalogue for the whole program, and `Translate` asks it, falling back to the source
 * text when there is no usable translation. Results are plain pointers, so the tests care about
 * identity and lifetime as well as content: EXPECT_EQ compares addresses here, EXPECT_STREQ the
 * characters.
 */
#include "link/text_catalog.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace ff {
namespace {

// A catalogue from a table; every test leaves the program without one.
class TextCatalogTest : public testing::Test {
protected:
    void Install(std::map<std::string, std::string> table) {
        // The table moves into the function, so it lives as long as the installed catalogue. A
        // missing entry gives nullopt, which differs from an entry with empty text.
        InstallTextCatalog([table = std::move(table)](const char* source) -> std::optional<std::string> {
            const auto found = table.find(source);
            if (found == table.end()) return std::nullopt;
            return found->second;
        });
    }
    // Without this, the catalogue would still be in place for the next test.
    void TearDown() override { InstallTextCatalog({}); }
};

TEST_F(TextCatalogTest, WithoutACatalogueTheSourceItselfIsReturned) {
    const char* source = "Прибор заблокирован";
    // The very same pointer comes back, not a copy.
    EXPECT_EQ(Translate(source), source);
    InstallTextCatalog({});
    EXPECT_EQ(Translate(source), source);
}

TEST_F(TextCatalogTest, TheInstalledCatalogueTranslatesAndMissesKeepTheSource) {
    Install({{"Прибор заблокирован", "The device is locked"}, {"Пусто", ""}});
    const char* first = Translate("Прибор заблокирован");
    EXPECT_STREQ(first, "The device is locked");
    EXPECT_EQ(Translate("Прибор заблокирован"), first);  // handed out once, kept
    const char* unknown = "Серийный номер 1000001";
    EXPECT_EQ(Translate(unknown), unknown);
    // Compared by content, since two equal literals need not share an address.
    EXPECT_STREQ(Translate("Пусто"), "Пусто");  // an empty translation is no translation
}

TEST_F(TextCatalogTest, AnotherCatalogueReplacesTheFirstAndEarlierResultsStayValid) {
    Install({{"Ошибка!", "Error!"}});
    const char* english = Translate("Ошибка!");
    Install({{"Ошибка!", "Fehler!"}});
    EXPECT_STREQ(Translate("Ошибка!"), "Fehler!");
    // Texts already handed out must outlive their catalogue, because callers keep the bare
    // pointers.
    EXPECT_STREQ(english, "Error!");
}

// A format's translation is used only when it hands the formatter what the source does.
TEST_F(TextCatalogTest, FormatTranslationsMustKeepTheirConversions) {
    struct Case {
        const char* source;
        const char* translation;
        bool used;
    };
    // printf arguments are read by position, so conversions must keep their number, order, type
    // and width: "%5u" for "%05u" is refused. In "100% done" the "% d" would itself be a
    // conversion. Numbered places may move or repeat, but none may be dropped.
    const std::vector<Case> cases = {
        {"Cектор %d только для чтения. Пропускаем.", "Sector %d is read-only. Skipping.", true},
        {"Ошибка %d при прошивке", "Error %s while writing", false},
        {"Ошибка %d при прошивке", "Error while writing", false},
        {"Ошибка %d при прошивке", "Error %d while writing %d", false},
        {"Ошибка при записи сектора %d (%d, %d, %d, %d, %u)", "Sector %d: (%d, %d, %d, %d, %u)", true},
        {"Ошибка при записи сектора %d (%d, %d, %d, %d, %u)", "Sector %d: (%d, %d, %d, %u, %d)", false},
        {"(%05u) строка", "(%5u) line", false},
        {"100%% готово", "100%% done", true},
        {"100%% готово", "100% done", false},
        {"в файл %1: %2", "%2 (file %1)", true},  // numbered places may move
        {"в файл %1: %2", "file %1", false},
        {"группа %2 (sudo usermod -aG %2 ИМЯ)", "group %2 (sudo usermod -aG %2 NAME)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.translation);
        // Installed anew for each case, because several cases share a source and one table could
        // hold only one translation for it.
        Install({{c.source, c.translation}});
        EXPECT_STREQ(Translate(c.source), c.used ? c.translation : c.source);
    }
}

TEST_F(TextCatalogTest, FillInPutsArgumentsInTheirNumberedPlaces) {
    EXPECT_EQ(FillIn("%2 (file %1), %2", {"a.txt", "denied"}), "denied (file a.txt), denied");
    EXPECT_EQ(FillIn("code %1", {"%2"}), "code %2");  // an argument is never read as a pattern
    // No third argument is given and the last percent sign has no number, so both stay as written.
    EXPECT_EQ(FillIn("%3 and 100%", {"x"}), "%3 and 100%");
}

// The write worker translates its lines on its own thread while the window's thread does too.
TEST_F(TextCatalogTest, TranslatingFromTwoThreads) {
    Install({{"Начало прошивки.", "Writing started."}, {"Сектор %d записан", "Sector %d written"}});
    // A failed ASSERT only leaves this lambda, so the other thread still finishes its rounds and
    // is joined.
    auto work = [] {
        for (int i = 0; i < 2000; ++i) {
            ASSERT_STREQ(Translate("Начало прошивки."), "Writing started.");
            ASSERT_STREQ(Translate("Сектор %d записан"), "Sector %d written");
        }
    };
    std::thread other(work);
    work();
    // Joined before the test ends, so that TearDown does not remove the catalogue while the other
    // thread still expects translations.
    other.join();
}

}  // namespace
}  // namespace ff

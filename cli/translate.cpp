#include "cli/translate.h"

#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <vector>

#include "link/environment.h"
#include "cli/core_texts.h"
#include "link/text_catalog.h"

namespace ff::cli {
namespace {

constexpr const char* kDomain = "flashfeeder-cli";

#ifndef FLASHFEEDER_LOCALEDIR
#define FLASHFEEDER_LOCALEDIR "/usr/share/locale"
#endif

}  // namespace

void SetUpTranslations() {
    // The messages, and the character set they are shown in: without it the system's own texts
    // (a file that cannot be opened, say) come out transliterated to ASCII. Numbers and times
    // stay as the program writes them.
    std::setlocale(LC_MESSAGES, "");
    std::setlocale(LC_CTYPE, "");
    // The build tree's catalogues, for running the programs before they are installed.
    const char* dir = ReadProgramVariable(ProgramVariable::LocaleDir);
    bindtextdomain(kDomain, dir != nullptr && *dir != '\0' ? dir : FLASHFEEDER_LOCALEDIR);
    bind_textdomain_codeset(kDomain, "UTF-8");
    // The device's lines and reports in the same language, where the user's is not Russian.
    InstallCoreTexts([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    });
}

const char* Tr(const char* english) { return dgettext(kDomain, english); }

std::string Fill(std::string_view pattern, std::initializer_list<std::string_view> arguments) {
    return FillIn(pattern, arguments);
}

}  // namespace ff::cli

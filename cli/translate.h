#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace ff::cli {

// The programs' own messages follow the user's language (LC_MESSAGES, LANGUAGE) in the locale's
// character set (LC_CTYPE), with English as the source and a Russian catalogue. The device's log
// lines and reports, written in Russian, are shown in English where the user's language is not
// Russian, and as written under a Russian or the C locale (cli/core_texts.h).
void SetUpTranslations();
// `english` in the user's language, or as it is where no catalogue has it.
const char* Tr(const char* english);
// `pattern` with %1, %2, ... replaced by the arguments, so translations may reorder them.
std::string Fill(std::string_view pattern, std::initializer_list<std::string_view> arguments);

}  // namespace ff::cli

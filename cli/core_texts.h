#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ff::cli {

// The core's texts (the device's log lines and reports, written in Russian) and their English.
using CoreTexts = std::unordered_map<std::string, std::string>;

// The finished translations of a translation file (the window's .ts XML), by source text. A
// malformed file gives what was read before the fault; an unfinished translation is left out.
CoreTexts ReadFinishedTranslations(std::string_view ts);

// The window's translation file as built into the program.
std::string_view EnglishCoreTextsSource();

// Reads one environment variable; nothing when unset.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;

// Whether the core's texts are to be shown in English: the user's language (LANGUAGE, then
// LC_ALL, LC_MESSAGES, LANG) is not Russian. Under the C or POSIX locale they stay Russian, as
// the device's own log has always been written.
bool WantsEnglishCoreTexts(const EnvironmentReader& environment);

// Installs the core's texts in the user's language for the whole program (link/text_catalog.h).
void InstallCoreTexts(const EnvironmentReader& environment);

}  // namespace ff::cli

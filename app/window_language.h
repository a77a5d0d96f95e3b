#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string>

namespace ff {

// The window's texts are written in Russian; English is the one translation it carries.
enum class WindowLanguage { Russian, English };

// Reads the variable of that name, or nothing when it is unset.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;

// The language the user's locale asks for, read as gettext reads it (and so as the command-line
// program does): the locale is LC_ALL, else LC_MESSAGES, else LANG; the C and POSIX locales keep
// the texts as written; otherwise LANGUAGE, a list such as "de:en", picks the first language the
// window has, and without it the locale's own language counts. Anything but English is Russian.
WindowLanguage ChooseWindowLanguage(const EnvironmentReader& environment);
WindowLanguage LanguageFromEnvironment();

// Puts `language` in place for the window's own texts (Qt's translator) and for the core's
// (its text catalogue); Russian takes both away. False when the translation could not be
// loaded; the texts then stay Russian. Call on the main thread while no write runs.
bool InstallWindowLanguage(WindowLanguage language);

// Puts `language` in place for Qt's own texts: the buttons, file dialogs and questions Qt makes
// (such as the save dialog's question before it replaces a file). Russian loads Qt's Russian
// translation from QtTranslationsFolder(); English, the language Qt's texts are written in,
// takes it away. False when it could not be loaded; Qt's texts then stay English.
bool InstallQtLanguage(WindowLanguage language);
// Where Qt's translations are installed.
QString QtTranslationsFolder();

}  // namespace ff

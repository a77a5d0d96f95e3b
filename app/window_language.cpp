/*
 * Picks Russian or English from the locale variables and swaps the installed translations to
 * match. ChooseWindowLanguage works only through the reader it is given, and
 * LanguageFromEnvironment supplies the process environment. Each install function holds its
 * current translator in its own static, removes it first and records a new one only once loaded,
 * so a failed switch leaves the texts as written in the source. For English, the window's texts
 * come from the compiled catalogue and the core's from the parsed source file.
 */
#include "app/window_language.h"

#include <QCoreApplication>
#include <QFile>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>
#include <QXmlStreamReader>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "link/text_catalog.h"

namespace ff {
namespace {

// The translation built from app/translations/flashfeeder_en.ts, and that file itself, both
// carried inside the program.
constexpr const char* kEnglishCatalogue = ":/i18n/flashfeeder_en.qm";
constexpr const char* kEnglishSource = ":/i18n/flashfeeder_en.ts";

using CoreTexts = std::unordered_map<std::string, std::string>;

// The core's texts are looked up by their source alone: the extraction tool files them under
// the class or namespace it finds around each one, which the core's lookup cannot know. Every
// finished translation of the file is taken; the window's own texts are among them, harmlessly.
std::optional<CoreTexts> ReadFinishedTranslations(const char* resource) {
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QXmlStreamReader xml(&file);
    CoreTexts texts;
    // Kept across loop turns, because a message's source element comes before its translation.
    std::string source;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()) continue;
        if (xml.name() == u"source") {
            source = xml.readElementText().toStdString();
        } else if (xml.name() == u"translation") {
            // A finished entry carries no type attribute; unfinished or obsolete ones do.
            const bool finished = xml.attributes().value(QStringLiteral("type")).isEmpty();
            const std::string translation = xml.readElementText().toStdString();
            // emplace keeps the first translation when the same source text occurs again.
            if (finished && !translation.empty()) texts.emplace(source, translation);
        }
    }
    // A malformed file yields nothing at all, not the part read before the error.
    if (xml.hasError()) return std::nullopt;
    return texts;
}

bool IsCLocale(std::string_view locale) {
    return locale == "C" || locale == "POSIX" || locale.starts_with("C.");
}

// "en_US.UTF-8@euro" -> "en".
std::string_view LanguageOf(std::string_view locale) {
    // Without a separator the search gives npos, so "en" comes back whole.
    return locale.substr(0, locale.find_first_of("_.@"));
}

std::optional<WindowLanguage> Known(std::string_view language) {
    if (language == "en") return WindowLanguage::English;
    if (language == "ru") return WindowLanguage::Russian;
    return std::nullopt;
}

}  // namespace

QString QtTranslationsFolder() { return QLibraryInfo::path(QLibraryInfo::TranslationsPath); }

WindowLanguage ChooseWindowLanguage(const EnvironmentReader& environment) {
    auto non_empty = [&](const char* name) -> std::optional<std::string> {
        auto value = environment(name);
        if (value && value->empty()) value.reset();
        return value;
    };
    // The first non-empty variable wins, an empty one counting as unset; with none left, "C" leads
    // to Russian.
    const std::string locale = non_empty("LC_ALL").value_or(non_empty("LC_MESSAGES").value_or(non_empty("LANG").value_or("C")));
    // Tested before LANGUAGE, which therefore has no effect in a C locale.
    if (IsCLocale(locale)) return WindowLanguage::Russian;
    if (const auto list = non_empty("LANGUAGE")) {
        std::string_view rest = *list;
        while (!rest.empty()) {
            const std::string_view entry = rest.substr(0, rest.find(':'));
            // For "de:en" this drops three characters and leaves "en"; on that last entry min
            // gives 2, not 3, since removing more than remains is undefined.
            rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
            if (const auto known = Known(LanguageOf(entry))) return *known;
        }
        // A LANGUAGE list without a known entry does not fall back to the locale's own language.
        return WindowLanguage::Russian;
    }
    return Known(LanguageOf(locale)).value_or(WindowLanguage::Russian);
}

WindowLanguage LanguageFromEnvironment() {
    return ChooseWindowLanguage([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    });
}

bool InstallQtLanguage(WindowLanguage language) {
    // QPointer turns null if the application, the translator's parent, deletes it first, so no
    // stale pointer is used here.
    static QPointer<QTranslator> installed;
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
    }
    // Qt's own texts are written in English.
    if (language == WindowLanguage::English) return true;
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QStringLiteral("qtbase_ru"), QtTranslationsFolder())) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    installed = translator;
    return true;
}

bool InstallWindowLanguage(WindowLanguage language) {
    static QPointer<QTranslator> installed;
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
    }
    // Cleared before any step that can fail, so the core does not stay English when loading fails.
    InstallTextCatalog({});
    if (language == WindowLanguage::Russian) return true;

    auto core_texts = ReadFinishedTranslations(kEnglishSource);
    auto* translator = new QTranslator(QCoreApplication::instance());
    // Both halves must load before either is installed; otherwise the window and the core could
    // show different languages.
    if (!core_texts || !translator->load(kEnglishCatalogue)) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    installed = translator;
    // Copies of the lambda share one immutable map through the shared_ptr, which keeps it alive as
    // long as any copy exists.
    InstallTextCatalog([texts = std::make_shared<const CoreTexts>(std::move(*core_texts))](
                           const char* source) -> std::optional<std::string> {
        const auto found = texts->find(source);
        if (found == texts->end()) return std::nullopt;
        return found->second;
    });
    return true;
}

}  // namespace ff

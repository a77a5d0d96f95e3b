/*
 * Turns the built-in translation XML into a table from Russian source text to English and installs
 * a lookup over it when the user's language calls for one. InstallCoreTexts asks
 * WantsEnglishCoreTexts first, so nothing is parsed when the texts stay Russian. Otherwise
 * ReadFinishedTranslations walks the messages, cuts the source and translation out of each with
 * FindElement and resolves their entities with XmlText. FindElement returns views into the input,
 * while the table holds strings of its own.
 */
#include "cli/core_texts.h"

#include <memory>

#include "link/text_catalog.h"

namespace ff::cli {
namespace {

// The text of an XML element's content, its five predefined entities and character references
// resolved; nothing for a reference it cannot read.
std::optional<std::string> XmlText(std::string_view raw) {
    std::string text;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '&') {
            text += raw[i];
            continue;
        }
        const std::size_t end = raw.find(';', i);
        // The name between '&' and ';' may have nine characters at most. A stray '&' thus fails
        // the text instead of swallowing everything up to some distant ';'.
        if (end == std::string_view::npos || end - i > 10) return std::nullopt;
        const std::string_view name = raw.substr(i + 1, end - i - 1);
        if (name == "amp") text += '&';
        else if (name == "lt") text += '<';
        else if (name == "gt") text += '>';
        else if (name == "quot") text += '"';
        else if (name == "apos") text += '\'';
        else if (name.size() > 1 && name[0] == '#') {
            // Only the characters of one byte: the texts' own are ASCII or written out as UTF-8.
            unsigned value = 0;
            // "&#x41;" has the name "#x41", whose digits after the x give 4 * 16 + 1 = 65, 'A'.
            // Without the x they are decimal, so "&#65;" gives the same.
            const bool hex = name[1] == 'x';
            for (char c : name.substr(hex ? 2 : 1)) {
                const int digit = c >= '0' && c <= '9' ? c - '0'
                                  : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                : -1;
                if (digit < 0) return std::nullopt;
                value = value * (hex ? 16 : 10) + static_cast<unsigned>(digit);
                // Tested after each digit, so value never passes 127 * 16 + 15 and a long run of
                // digits cannot wrap round to a valid character.
                if (value > 0x7F) return std::nullopt;
            }
            // Also catches a reference without digits, such as "&#x;", for which the loop never
            // runs.
            if (value == 0) return std::nullopt;
            text += static_cast<char>(value);
        } else {
            return std::nullopt;
        }
        i = end;
    }
    return text;
}

// The content of the first `<tag ...>...</tag>` in `block`, and whether its start tag carries
// attributes (an unfinished translation says so by one).
struct Element {
    std::string_view content;
    bool has_attributes = false;
};
std::optional<Element> FindElement(std::string_view block, std::string_view tag) {
    const std::string open = "<" + std::string(tag);
    std::size_t at = block.find(open);
    while (at != std::string_view::npos) {
        const std::size_t after = at + open.size();
        // The tag's name must end here: a search for "source" passes over "<sources>" and goes on
        // behind it.
        if (after < block.size() && (block[after] == '>' || block[after] == ' ')) break;
        at = block.find(open, after);
    }
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t start_end = block.find('>', at);
    if (start_end == std::string_view::npos) return std::nullopt;
    Element element;
    element.has_attributes = block[at + open.size()] == ' ';
    if (block[start_end - 1] == '/') return element;  // <translation/>: empty
    const std::string close = "</" + std::string(tag) + ">";
    const std::size_t end = block.find(close, start_end);
    if (end == std::string_view::npos) return std::nullopt;
    element.content = block.substr(start_end + 1, end - start_end - 1);
    return element;
}

bool IsCLocale(std::string_view locale) { return locale == "C" || locale == "POSIX" || locale.starts_with("C."); }

// "en_GB.UTF-8" gives "en"; a name with none of the three separators comes back whole.
std::string_view LanguageOf(std::string_view locale) { return locale.substr(0, locale.find_first_of("_.@")); }

}  // namespace

CoreTexts ReadFinishedTranslations(std::string_view ts) {
    CoreTexts texts;
    constexpr std::string_view kOpen = "<message>";
    constexpr std::string_view kClose = "</message>";
    for (std::size_t at = ts.find(kOpen); at != std::string_view::npos; at = ts.find(kOpen, at)) {
        const std::size_t end = ts.find(kClose, at);
        if (end == std::string_view::npos) break;
        const std::string_view block = ts.substr(at + kOpen.size(), end - at - kOpen.size());
        // Moved on before the checks below, because each `continue` searches on from here;
        // otherwise the loop would find the same message forever.
        at = end + kClose.size();
        const auto source = FindElement(block, "source");
        const auto translation = FindElement(block, "translation");
        if (!source || !translation || translation->has_attributes) continue;
        auto source_text = XmlText(source->content);
        auto translation_text = XmlText(translation->content);
        if (!source_text || !translation_text || translation_text->empty()) continue;
        // emplace keeps an entry already there, so of two messages with the same source text the
        // first one's translation stays.
        texts.emplace(std::move(*source_text), std::move(*translation_text));
    }
    return texts;
}

bool WantsEnglishCoreTexts(const EnvironmentReader& environment) {
    auto non_empty = [&](const char* name) -> std::optional<std::string> {
        auto value = environment(name);
        if (value && value->empty()) value.reset();
        return value;
    };
    // The first non-empty variable of the three decides, and "C" stands in when there is none.
    const std::string locale =
        non_empty("LC_ALL").value_or(non_empty("LC_MESSAGES").value_or(non_empty("LANG").value_or("C")));
    // As gettext does, the C locale is not overridden by LANGUAGE.
    if (IsCLocale(locale)) return false;
    if (const auto list = non_empty("LANGUAGE")) {
        std::string_view rest = *list;
        while (!rest.empty()) {
            const std::string_view entry = rest.substr(0, rest.find(':'));
            // "de:en" loses three characters and leaves "en". The last entry has no ':' after it,
            // and min keeps the removal within the string, as remove_prefix requires.
            rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
            const std::string_view language = LanguageOf(entry);
            // The first Russian or English entry decides, so "de:en:ru" gives English. A list with
            // neither leaves the choice to the locale.
            if (language == "ru") return false;
            if (language == "en") return true;
        }
    }
    return LanguageOf(locale) != "ru";
}

void InstallCoreTexts(const EnvironmentReader& environment) {
    if (!WantsEnglishCoreTexts(environment)) return InstallTextCatalog({});
    // Shared ownership keeps the table alive as long as the installed lookup, and copies of the
    // lookup use the same table.
    auto texts = std::make_shared<const CoreTexts>(ReadFinishedTranslations(EnglishCoreTextsSource()));
    InstallTextCatalog([texts](const char* source) -> std::optional<std::string> {
        const auto found = texts->find(source);
        if (found == texts->end()) return std::nullopt;
        return found->second;
    });
}

}  // namespace ff::cli

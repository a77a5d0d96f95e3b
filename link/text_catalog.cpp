#include "link/text_catalog.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace ff {
namespace {

struct CatalogState {
    std::mutex mutex;  // guards everything below: the worker thread translates its log lines too
    TextCatalog catalog;
    unsigned generation = 0;
    // Translations handed out, per catalogue installed: entries are never removed, so a pointer
    // given out stays valid. The core has a few dozen texts, so this stays small.
    std::map<std::pair<unsigned, std::string>, std::string> given;
    // The generation of the catalogue installed, 0 while none is. Read without the lock: with no
    // catalogue (the command line's case) the many threads that translate their log lines at
    // once, a hundred devices' at every block, do not queue for it.
    std::atomic<unsigned> installed{0};
};

CatalogState& State() {
    static CatalogState state;
    return state;
}

// What a text hands to its formatter: the printf conversions in order (%d, %05u, %%), and the
// numbered places of FillIn (%1, %2), which a translation may put in another order.
struct Placeholders {
    std::vector<std::string> conversions;
    std::vector<std::string> numbered;
    bool operator==(const Placeholders&) const = default;
};

Placeholders FindPlaceholders(std::string_view text) {
    Placeholders found;
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        std::size_t end = i + 1;
        while (end < text.size() && std::string_view("-+ #").find(text[end]) != std::string_view::npos) ++end;
        const std::size_t width_start = end;
        while (end < text.size() && is_digit(text[end])) ++end;
        const bool width_only = end > width_start;
        if (end < text.size() && text[end] == '.') {
            ++end;
            while (end < text.size() && is_digit(text[end])) ++end;
        }
        while (end < text.size() && std::string_view("hlLqjzt").find(text[end]) != std::string_view::npos) ++end;
        const bool letter = end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') ||
                                                  (text[end] >= 'A' && text[end] <= 'Z') || text[end] == '%');
        if (letter) {
            found.conversions.emplace_back(text.substr(i, end - i + 1));
            i = end;
        } else if (width_only && width_start == i + 1) {
            found.numbered.emplace_back(text.substr(i, end - i));
            i = end - 1;
        } else {
            found.conversions.emplace_back(text.substr(i, end - i));  // malformed: must match as it is
            i = end - 1;
        }
    }
    std::sort(found.numbered.begin(), found.numbered.end());
    return found;
}

}  // namespace

bool SameConversions(const std::string& a, const std::string& b) { return FindPlaceholders(a) == FindPlaceholders(b); }

std::string FillIn(std::string_view pattern, std::initializer_list<std::string_view> arguments) {
    const std::vector<std::string_view> args(arguments);
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
        if (pattern[i] == '%' && next >= '1' && next <= '9' && static_cast<std::size_t>(next - '1') < args.size()) {
            out += args[static_cast<std::size_t>(next - '1')];
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

void InstallTextCatalog(TextCatalog catalog) {
    CatalogState& state = State();
    const std::lock_guard lock(state.mutex);
    state.catalog = std::move(catalog);
    ++state.generation;
    state.installed.store(state.catalog ? state.generation : 0, std::memory_order_release);
}

const char* Translate(const char* source) {
    if (source == nullptr) return "";
    CatalogState& state = State();
    if (state.installed.load(std::memory_order_acquire) == 0) return source;
    const std::lock_guard lock(state.mutex);
    if (!state.catalog) return source;
    auto key = std::make_pair(state.generation, std::string(source));
    if (const auto it = state.given.find(key); it != state.given.end()) return it->second.c_str();
    const std::optional<std::string> translation = state.catalog(source);
    if (!translation || translation->empty() || !SameConversions(source, *translation)) return source;
    return state.given.emplace(std::move(key), *translation).first->second.c_str();
}

}  // namespace ff

#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace ff {

// The core's user texts (log lines, reports) are written in Russian, the window's first language.
// FF_TEXT marks a literal for the translators' extraction tool and leaves it as it is; Translate
// looks a marked text up in the catalogue a front end installed. The extraction tool also takes
// every literal passed to Translate, so `Translate("...")` needs no marker of its own.
// docs/translating.md tells how the catalogue is kept.
#define FF_TEXT(source) source

// The installed catalogue: the translation of `source`, or nothing when it has none.
using TextCatalog = std::function<std::optional<std::string>(const char* source)>;

// Installs a catalogue for the whole program; an empty one leaves every text as written. Meant to
// be called while no other thread translates (at start-up, or in a test between windows).
void InstallTextCatalog(TextCatalog catalog);

// `source` in the installed catalogue's language, or `source` itself. The result stays valid for
// the program's lifetime. A translation of a format ("Сектор %d ...") is used only when it has the
// same conversions in the same order as its source, so a faulty catalogue cannot make a format
// read arguments that were never passed; otherwise the source is used.
const char* Translate(const char* source);

// True when `a` and `b` hold the same printf conversions (%d, %05u, ...) in the same order and
// the same numbered places (%1, %2) in any order.
bool SameConversions(const std::string& a, const std::string& b);

// `pattern` with %1, %2, ... replaced by the arguments, so a translation may reorder them.
std::string FillIn(std::string_view pattern, std::initializer_list<std::string_view> arguments);

}  // namespace ff

/*
 * Turns version texts into records and back. Parsing takes the type before the first dash, then
 * two scanned numbers joined by a dot, then whatever follows the leading digits and dots as the
 * suffix; formatting joins the same parts again. A failed parse can leave the type already
 * changed, so check the result before using the record.
 */
#include "image/firmware_version.h"

#include "link/text.h"

namespace ff {
namespace {

bool IsScanfSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Reads one "%d" the way sscanf does: optional white space, optional sign, at least one digit.
// Values are kept modulo 2^32: the version number only ever uses them modulo 65536, and this keeps
// absurdly long digit runs well defined.
bool ScanDecimal(std::string_view text, std::size_t& pos, std::uint32_t& value) {
    while (pos < text.size() && IsScanfSpace(text[pos])) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    if (pos >= text.size() || !IsAsciiDigit(text[pos])) return false;
    std::uint32_t v = 0;
    while (pos < text.size() && IsAsciiDigit(text[pos])) {
        v = v * 10u + static_cast<std::uint32_t>(text[pos] - '0');
        ++pos;
    }
    // Negation modulo 2^32, so -1 becomes 0xFFFFFFFF without signed overflow.
    value = negative ? 0u - v : v;
    return true;
}

}  // namespace

void TFirmwareVersion::Clear() {
    Type.clear();
    Suffix.clear();
    Number = 0;
    PartId = 0;
}

bool TFirmwareVersion::Parse(std::string_view text) {
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);

    // Suffix and PartId stay as they were; Format turns the type unk into Empty.
    if (text == "Unknown") {
        Type = "unk";
        Number = 1;
        return true;
    }

    std::string_view rest = text;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        Type = std::string(text.substr(0, dash));
        rest = text.substr(dash + 1);
    } else {
        Type.clear();
    }
    if (Type.empty()) return false;

    std::size_t pos = 0;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    if (!ScanDecimal(rest, pos, major)) return false;
    if (pos >= rest.size() || rest[pos] != '.') return false;
    ++pos;
    if (!ScanDecimal(rest, pos, minor)) return false;
    // 10.65 becomes 10 * 100 + 65 = 1065.
    Number = static_cast<std::uint16_t>(major * 100u + minor);

    std::size_t skip = 0;
    while (skip < rest.size() && (IsAsciiDigit(rest[skip]) || rest[skip] == '.')) ++skip;
    // For 10.65; the scan stops at the semicolon, which becomes the suffix. With nothing left,
    // Suffix keeps its earlier value.
    if (skip < rest.size()) Suffix = std::string(rest.substr(skip));
    return true;
}

std::string DisplayText(const TFirmwareVersion& version) { return Cp1251ToUtf8(version.Format()); }

std::string TFirmwareVersion::Format() const {
    if (Type == "unk") return "Empty";
    // The minor part is not padded: 1065 prints as 10.65, 1005 as 10.5.
    return Type + "-" + std::to_string(Number / 100) + "." + std::to_string(Number % 100) + Suffix;
}

}  // namespace ff

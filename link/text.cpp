/*
 * Converts text between UTF-8 and Windows-1251, and turns outside text into a printable form.
 * Conversion hands plain ASCII back as it is and sends the rest through iconv, whereas the
 * printable form checks UTF-8 with a decoder of its own. Neither path reports an error: bad input
 * shows up as a replacement or an escape in the result.
 */
#include "link/text.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>

namespace ff {
namespace {

// Converts with iconv; an input sequence it cannot take becomes '?' and the rest goes on.
std::string Convert(const char* to, const char* from, std::string_view text, bool skip_utf8_tail) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text);
    std::string out(text.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    char* dst = out.data();
    std::size_t out_left = out.size();
    while (in_left > 0) {
        // iconv moves both pointers as it goes, so after a failure the part already converted
        // stays and `in` stands at the sequence it refused.
        if (iconv(cd, &in, &in_left, &dst, &out_left) != static_cast<std::size_t>(-1)) continue;
        if (errno == E2BIG || out_left == 0) break;
        *dst++ = '?';
        --out_left;
        ++in;
        --in_left;
        // Drops the rest of a refused UTF-8 character, so a refused E4 B8 AD gives one '?' and not
        // three. It is off for Windows-1251 input, where bytes 0x80 to 0xBF stand on their own.
        while (skip_utf8_tail && in_left > 0 && (static_cast<unsigned char>(*in) & 0xC0) == 0x80) {
            ++in;
            --in_left;
        }
    }
    iconv_close(cd);
    out.resize(static_cast<std::size_t>(dst - out.data()));
    return out;
}

bool IsAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

void AppendEscape(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t Utf8SequenceLength(std::string_view text) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    std::size_t n = 0;
    std::uint32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4, min = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < n) return 0;
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. For D0
    // 96 that leaves 0x10, and the loop makes (0x10 << 6) | 0x16 = 0x416.
    std::uint32_t code = b0 & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) != 0x80) return 0;
        code = (code << 6) | (b & 0x3F);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    // Below min the sequence is overlong: E0 80 80 decodes to 0, under 0x800, and is refused.
    return code >= min && code <= 0x10FFFF && !surrogate ? n : 0;
}

}  // namespace

std::string PrintableText(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    while (!utf8.empty()) {
        const auto b = static_cast<unsigned char>(utf8[0]);
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F) {
                AppendEscape(out, b);
            } else {
                out += static_cast<char>(b);
            }
            utf8.remove_prefix(1);
            continue;
        }
        const std::size_t n = Utf8SequenceLength(utf8);
        // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F.
        if (n == 0 || (n == 2 && b == 0xC2 && static_cast<unsigned char>(utf8[1]) < 0xA0)) {
            // Only one byte goes at a time and the next is judged afresh, so in E2 82 41 the first
            // two are escaped and the letter A survives.
            AppendEscape(out, b);
            utf8.remove_prefix(1);
            continue;
        }
        out.append(utf8.substr(0, n));
        utf8.remove_prefix(n);
    }
    return out;
}

std::string Cp1251ToUtf8(std::string_view cp1251) {
    if (IsAscii(cp1251)) return std::string(cp1251);
    return Convert("UTF-8", "CP1251", cp1251, false);
}

std::string Utf8ToCp1251(std::string_view utf8) {
    if (IsAscii(utf8)) return std::string(utf8);
    return Convert("CP1251//TRANSLIT", "UTF-8", utf8, true);
}

}  // namespace ff

#include "link/text.h"

#include <iconv.h>

#include <cerrno>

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
        if (iconv(cd, &in, &in_left, &dst, &out_left) != static_cast<std::size_t>(-1)) continue;
        if (errno == E2BIG || out_left == 0) break;
        *dst++ = '?';
        --out_left;
        ++in;
        --in_left;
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

}  // namespace

std::string Cp1251ToUtf8(std::string_view cp1251) {
    if (IsAscii(cp1251)) return std::string(cp1251);
    return Convert("UTF-8", "CP1251", cp1251, false);
}

std::string Utf8ToCp1251(std::string_view utf8) {
    if (IsAscii(utf8)) return std::string(utf8);
    return Convert("CP1251//TRANSLIT", "UTF-8", utf8, true);
}

}  // namespace ff

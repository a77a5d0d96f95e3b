#include "app/log_file.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace ff {

std::string ToCp1251(const std::string& utf8) {
    iconv_t cd = iconv_open("CP1251//TRANSLIT", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return utf8;
    std::string out(utf8.size() * 2 + 4, '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t in_left = utf8.size();
    char* dst = out.data();
    std::size_t out_left = out.size();
    while (in_left > 0) {
        if (iconv(cd, &in, &in_left, &dst, &out_left) != static_cast<std::size_t>(-1)) continue;
        if (errno == E2BIG || out_left == 0) break;
        // A byte that is not UTF-8 or a character with no equivalent: one '?' and go on.
        *dst++ = '?';
        --out_left;
        ++in;
        --in_left;
        while (in_left > 0 && (static_cast<unsigned char>(*in) & 0xC0) == 0x80) {
            ++in;
            --in_left;
        }
    }
    iconv_close(cd);
    out.resize(static_cast<std::size_t>(dst - out.data()));
    return out;
}

std::optional<std::string> SaveLogFile(const std::filesystem::path& path,
                                       const std::vector<std::string>& utf8_lines) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        return "Не удалось сохранить журнал в файл " + path.string() + ": " + std::strerror(errno);
    }
    for (const std::string& line : utf8_lines) out << ToCp1251(line) << "\r\n";
    out.close();
    if (!out) return "Не удалось сохранить журнал в файл " + path.string() + ": ошибка записи";
    return std::nullopt;
}

}  // namespace ff

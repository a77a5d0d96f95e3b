#include "app/log_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "link/text.h"

namespace ff {

std::optional<std::string> SaveLogFile(const std::filesystem::path& path,
                                       const std::vector<std::string>& utf8_lines) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        return "Не удалось сохранить журнал в файл " + path.string() + ": " + std::strerror(errno);
    }
    for (const std::string& line : utf8_lines) out << Utf8ToCp1251(line) << "\r\n";
    out.close();
    if (!out) return "Не удалось сохранить журнал в файл " + path.string() + ": ошибка записи";
    return std::nullopt;
}

}  // namespace ff

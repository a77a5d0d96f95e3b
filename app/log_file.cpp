#include "app/log_file.h"

#include <cerrno>

#include "link/regular_file.h"
#include "link/text.h"

namespace ff {
namespace {

// The cause in the window's language; the system's own texts are English.
std::string Cause(int error_number) {
    switch (error_number) {
        case 0: return "это не обычный файл";
        case ENOENT:
        case ENOTDIR: return "папка не найдена";
        case EACCES:
        case EPERM: return "нет прав на запись";
        case EROFS: return "диск доступен только для чтения";
        case ENOSPC:
        case EDQUOT: return "нет места на диске";
        case EISDIR: return "это папка, а не файл";
        case ENAMETOOLONG: return "слишком длинное имя файла";
        default: return "ошибка записи (код " + std::to_string(error_number) + ")";
    }
}

}  // namespace

std::optional<std::string> SaveLogFile(const std::filesystem::path& path,
                                       const std::vector<std::string>& utf8_lines) {
    std::string text;
    for (const std::string& line : utf8_lines) text += Utf8ToCp1251(line) + "\r\n";
    if (const auto error = WriteRegularFile(path, text)) {
        return "Не удалось сохранить журнал в файл " + PrintableText(path.string()) + ": " + Cause(error->error_number);
    }
    return std::nullopt;
}

}  // namespace ff

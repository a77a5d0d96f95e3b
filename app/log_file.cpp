/*
 * Builds the whole log as one Windows-1251 text in memory and hands it over in a single write. On
 * failure the error number is turned into a translated cause and joined with the path into one
 * message.
 */
#include "app/log_file.h"

#include <cerrno>

#include "link/regular_file.h"
#include "link/text.h"
#include "link/text_catalog.h"

namespace ff {
namespace {

// The cause in the window's language; the system's own texts are English.
std::string Cause(int error_number) {
    switch (error_number) {
        // Zero is not a system error number, so it stands for a path refused because of what it
        // names.
        case 0: return Translate("это не обычный файл");
        case ENOENT:
        case ENOTDIR: return Translate("папка не найдена");
        case EACCES:
        case EPERM: return Translate("нет прав на запись");
        case EROFS: return Translate("диск доступен только для чтения");
        case ENOSPC:
        case EDQUOT: return Translate("нет места на диске");
        case EISDIR: return Translate("это папка, а не файл");
        case ENAMETOOLONG: return Translate("слишком длинное имя файла");
        default: return FillIn(Translate("ошибка записи (код %1)"), {std::to_string(error_number)});
    }
}

}  // namespace

std::optional<std::string> SaveLogFile(const std::filesystem::path& path,
                                       const std::vector<std::string>& utf8_lines) {
    std::string text;
    // An empty line still adds its CR LF; with no lines at all, an empty text is written.
    for (const std::string& line : utf8_lines) text += Utf8ToCp1251(line) + "\r\n";
    if (const auto error = WriteRegularFile(path, text)) {
        return FillIn(Translate("Не удалось сохранить журнал в файл %1: %2"), {PrintableText(path.string()), Cause(error->error_number)});
    }
    return std::nullopt;
}

}  // namespace ff

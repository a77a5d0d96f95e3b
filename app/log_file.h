#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ff {

// Writes the log lines as Windows-1251 text, each line followed by CR LF. Returns the error text
// naming the file when it cannot be created or written.
std::optional<std::string> SaveLogFile(const std::filesystem::path& path,
                                       const std::vector<std::string>& utf8_lines);

}  // namespace ff

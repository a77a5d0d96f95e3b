#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ff {

// Converts UTF-8 text to Windows-1251, one byte per character ('?' for what it cannot hold).
std::string ToCp1251(const std::string& utf8);

// Writes the log lines as Windows-1251 text, each line followed by CR LF. Returns the error text
// naming the file when it cannot be created or written.
std::optional<std::string> SaveLogFile(const std::filesystem::path& path,
                                       const std::vector<std::string>& utf8_lines);

}  // namespace ff

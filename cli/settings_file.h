#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ff::cli {

// A station's settings file holds the options of the command line as `name = "value"` lines:
// global options at the top, the flash command's under `[flash]` (docs/station.md).
inline constexpr std::uint64_t kMaxSettingsBytes = 64 * 1024;

// The settings file named on the command line (`--settings FILE` or `--settings=FILE`), if any.
std::optional<std::string> SettingsFileNamed(const std::vector<std::string>& args);

// Empty when `path` is a regular file of at most kMaxSettingsBytes that can be read; otherwise
// the reason, naming the file. Checked before the file is parsed, so a FIFO or a device named by
// mistake cannot hang the program.
std::string SettingsFileProblem(const std::string& path);

}  // namespace ff::cli

#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ff::cli {

// A station's settings file holds the options of the command line as `name = "value"` lines:
// global options at the top, the flash command's under `[flash]` (docs/station.md).
inline constexpr std::uint64_t kMaxSettingsBytes = 64 * 1024;

// The settings file named on the command line (`--settings FILE` or `--settings=FILE`), if any.
std::optional<std::string> SettingsFileNamed(const std::vector<std::string>& args);

struct SettingsRead {
    std::string text;   // the file's lines, without a UTF-8 byte order mark at its start
    std::string error;  // names the file and the cause; empty when it was read
    bool ok() const { return error.empty(); }
};

// Reads a settings file once: opened without blocking, checked on the open descriptor to be a
// regular file of at most kMaxSettingsBytes, and read from that descriptor, so a FIFO or a device
// named by mistake (or swapped in for the file) cannot hang the program. A byte order mark, which
// some editors write, is dropped.
SettingsRead ReadSettingsFile(const std::string& path);

// Makes the option parser take its settings from `text`, already read, instead of opening the
// file that `settings_option` (the one set_config made) names a second time.
void UseSettingsText(CLI::App& app, CLI::Option& settings_option, std::string text);

}  // namespace ff::cli

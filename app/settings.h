#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ff {

inline constexpr const char* kSettingsFileName = "FlashFeeder.ini";

// Where the settings file lives: beside the executable when that folder already holds one or can
// be written (a portable copy), otherwise in $XDG_CONFIG_HOME/flashfeeder (~/.config/flashfeeder),
// since an installed program cannot write beside itself.
std::filesystem::path SettingsPath(const std::filesystem::path& exe_dir);

struct StoredSettings {
    std::string main_form;           // COMMON/MainForm: "top,left", or empty
    std::string last_file;           // COMMON/LastFile
    std::vector<std::string> files;  // non-empty FILES values, in file order
};

// Reads the file; a missing file, section or key reads as empty.
StoredSettings ReadSettings(const std::filesystem::path& path);

// "%d,%d" read as the C library reads it: each number is kept the moment it is read.
struct WindowPlace {
    std::optional<int> top;
    std::optional<int> left;
};
WindowPlace ParseWindowPosition(const std::string& text);

// Writes the values one after another, each reaching the file at once, leaving every other key
// of the file as it was. `main_form` is written only when given. On the first failing write the
// rest is skipped and the error "Unable to write to PATH" is returned.
std::optional<std::string> WriteSettings(const std::filesystem::path& path,
                                         const std::optional<std::string>& main_form,
                                         const std::string& last_file,
                                         const std::vector<std::string>& files);

}  // namespace ff

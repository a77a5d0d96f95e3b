#pragma once

#include <cstdint>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ff {

inline constexpr const char* kSettingsFileName = "FlashFeeder.ini";
// A settings file larger than this (16 MiB, room for tens of thousands of recent files) is not
// read; nor is it replaced at exit, so that nothing in it is lost.
inline constexpr std::uint64_t kMaxSettingsBytes = 16u << 20;

// Where the settings file lives: beside the executable when the user owns that folder and may
// write it (a portable copy), otherwise in $XDG_CONFIG_HOME/flashfeeder (~/.config/flashfeeder).
// A folder of the system (owned by root) is never used, not even when root runs the program.
std::filesystem::path SettingsPath(const std::filesystem::path& exe_dir, uid_t user = ::geteuid());

struct StoredSettings {
    std::string main_form;           // COMMON/MainForm: "top,left", or empty
    std::string last_file;           // COMMON/LastFile
    std::vector<std::string> files;  // non-empty FILES values, in file order
};

// Reads the file; a missing file, section or key reads as empty, and so does a file that is not a
// regular file or is larger than kMaxSettingsBytes. Values are the file's bytes, as they are.
StoredSettings ReadSettings(const std::filesystem::path& path);
StoredSettings ParseSettings(std::string_view text);

// "%d,%d" read as the C library reads it: each number is kept the moment it is read.
struct WindowPlace {
    std::optional<int> top;
    std::optional<int> left;
};
WindowPlace ParseWindowPosition(const std::string& text);

// The file's text `existing` with the values set, every other key left as it was. `main_form` is
// set only when given. The window hands back values as it shows them, decoded as UTF-8; a value
// shown as the decoding of a stored value that is not UTF-8 is written back as the stored bytes.
std::string UpdatedSettings(std::string_view existing, const std::optional<std::string>& main_form,
                            const std::string& last_file, const std::vector<std::string>& files);

// Sets the values as UpdatedSettings does and writes the file once. On failure, including a file
// that is there but cannot be read, nothing is written and the error "Unable to write to PATH" is
// returned.
std::optional<std::string> WriteSettings(const std::filesystem::path& path,
                                         const std::optional<std::string>& main_form,
                                         const std::string& last_file,
                                         const std::vector<std::string>& files);

}  // namespace ff

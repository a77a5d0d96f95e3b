/*
 * Scans the arguments for the last `--settings` given, and tests a settings file by reading it and
 * keeping just the error text.
 */
#include "cli/settings_file.h"

#include "link/regular_file.h"

namespace ff::cli {

std::optional<std::string> SettingsFileNamed(const std::vector<std::string>& args) {
    constexpr std::string_view kOption = "--settings";
    std::optional<std::string> named;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") break;
        // Taking the value with `++i` lets even `--` be a file name here; a trailing `--settings`
        // names nothing.
        if (arg == kOption && i + 1 < args.size()) {
            named = args[++i];
        } else if (arg.rfind(std::string(kOption) + "=", 0) == 0) {
            named = arg.substr(kOption.size() + 1);
        }
    }
    return named;
}

std::string SettingsFileProblem(const std::string& path) {
    const RegularFileRead read = ReadRegularFile(path, kMaxSettingsBytes);
    return read.ok() ? std::string() : read.error;
}

}  // namespace ff::cli

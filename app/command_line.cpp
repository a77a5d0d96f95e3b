#include "app/command_line.h"

#include <algorithm>
#include <filesystem>

namespace ff {
namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool IsEraw(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    const std::filesystem::path p(path);
    return p.has_extension() && Lower(p.extension().string()) == ".eraw";
}

}  // namespace

CommandLineOptions ReadCommandLine(const std::vector<std::string>& args) {
    CommandLineOptions o;
    constexpr std::string_view kDriver = "--driver=";
    for (const std::string& arg : args) {
        if (arg.rfind(kDriver, 0) == 0) {
            o.driver = arg.substr(kDriver.size());
            continue;
        }
        const bool marked = !arg.empty() && (arg[0] == '/' || arg[0] == '-');
        const std::string stripped = marked ? arg.substr(1) : arg;
        // File names are case-sensitive here, so the path keeps its letter case. An absolute
        // path begins with "/": it is tried as given before the marker is taken off.
        if (marked && arg[0] == '/' && IsEraw(arg)) {
            o.ExternFirmware = true;
            o.image_path = arg;
        } else if (IsEraw(stripped)) {
            o.ExternFirmware = true;
            o.image_path = stripped;
        }
        const std::string word = Lower(stripped);
        if (word == "nomessages") o.NoMessages = true;
        if (word == "autowrite") o.AutoWrite = true;
        if (word == "externfirmware") o.ExternFirmware = true;
        if (word == "dontcheckversion") o.DontCheckVersion = true;
    }
    return o;
}

}  // namespace ff

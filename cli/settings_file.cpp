#include "cli/settings_file.h"

#include <sstream>
#include <string_view>

#include "link/regular_file.h"

namespace ff::cli {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The parser opens the file its option names before it asks its reader to parse it; that name
// becomes one that opens at once and holds nothing, and the reader parses the text read before.
constexpr const char* kNothingToOpen = "/dev/null";

class HeldSettings : public CLI::ConfigTOML {
public:
    explicit HeldSettings(std::string text) : text_(std::move(text)) {}
    std::vector<CLI::ConfigItem> from_config(std::istream& /*opened*/) const override {
        std::istringstream held(text_);
        return CLI::ConfigTOML::from_config(held);
    }

private:
    std::string text_;
};

}  // namespace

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

SettingsRead ReadSettingsFile(const std::string& path) {
    const RegularFileRead read = ReadRegularFile(path, kMaxSettingsBytes);
    SettingsRead settings;
    if (!read.ok()) {
        settings.error = read.error;
        return settings;
    }
    settings.text.assign(read.bytes.begin(), read.bytes.end());
    if (settings.text.starts_with(kByteOrderMark)) settings.text.erase(0, kByteOrderMark.size());
    return settings;
}

void UseSettingsText(CLI::App& app, CLI::Option& settings_option, std::string text) {
    app.config_formatter(std::make_shared<HeldSettings>(std::move(text)));
    settings_option.transform([](const std::string&) { return std::string(kNothingToOpen); }, "", "held");
}

}  // namespace ff::cli

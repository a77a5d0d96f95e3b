#include "app/settings.h"

// Values are bytes kept as they are: no conversion.
#define SI_NO_CONVERSION
#include <SimpleIni.h>
#include <unistd.h>

#include <cstdlib>
#include <list>

namespace ff {
namespace {

constexpr const char* kCommon = "COMMON";
constexpr const char* kFiles = "FILES";

void Configure(CSimpleIniA& ini) {
    ini.SetUnicode(false);  // values are bytes, kept as they are
    ini.SetSpaces(false);   // "key=value"
    ini.SetQuotes(false);
}

bool FolderWritable(const std::filesystem::path& dir) {
    return !dir.empty() && ::access(dir.c_str(), W_OK) == 0;
}

}  // namespace

std::filesystem::path SettingsPath(const std::filesystem::path& exe_dir) {
    const auto beside = exe_dir / kSettingsFileName;
    std::error_code ec;
    if (std::filesystem::exists(beside, ec) || FolderWritable(exe_dir)) return beside;
    std::filesystem::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        config = std::filesystem::path(home) / ".config";
    } else {
        return beside;
    }
    std::filesystem::create_directories(config / "flashfeeder", ec);
    return config / "flashfeeder" / kSettingsFileName;
}

StoredSettings ReadSettings(const std::filesystem::path& path) {
    CSimpleIniA ini;
    Configure(ini);
    StoredSettings s;
    if (ini.LoadFile(path.c_str()) < 0) return s;
    s.main_form = ini.GetValue(kCommon, "MainForm", "");
    s.last_file = ini.GetValue(kCommon, "LastFile", "");
    CSimpleIniA::TNamesDepend keys;
    ini.GetAllKeys(kFiles, keys);
    keys.sort(CSimpleIniA::Entry::LoadOrder());
    for (const auto& key : keys) {
        const std::string value = ini.GetValue(kFiles, key.pItem, "");
        if (!value.empty()) s.files.push_back(value);
    }
    return s;
}

WindowPlace ParseWindowPosition(const std::string& text) {
    WindowPlace place;
    int top = 0;
    int left = 0;
    const int read = std::sscanf(text.c_str(), "%d,%d", &top, &left);
    if (read >= 1) place.top = top;
    if (read >= 2) place.left = left;
    return place;
}

std::optional<std::string> WriteSettings(const std::filesystem::path& path,
                                         const std::optional<std::string>& main_form,
                                         const std::string& last_file,
                                         const std::vector<std::string>& files) {
    CSimpleIniA ini;
    Configure(ini);
    ini.LoadFile(path.c_str());  // a missing file starts empty
    const std::string error = "Unable to write to " + path.string();
    auto write = [&](const char* section, const std::string& key, const std::string& value) {
        ini.SetValue(section, key.c_str(), value.c_str());
        return ini.SaveFile(path.c_str(), false) >= 0;
    };
    if (main_form && !write(kCommon, "MainForm", *main_form)) return error;
    if (!write(kCommon, "LastFile", last_file)) return error;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!write(kFiles, std::to_string(i), files[i])) return error;
    }
    return std::nullopt;
}

}  // namespace ff

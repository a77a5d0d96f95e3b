#include "app/settings.h"

// Values are bytes kept as they are: no conversion.
#define SI_NO_CONVERSION
#include <SimpleIni.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <cstdlib>
#include <deque>
#include <list>
#include <map>

#include "link/regular_file.h"
#include "link/text.h"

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

void Load(CSimpleIniA& ini, std::string_view text) {
    Configure(ini);
    if (!text.empty()) ini.LoadData(text.data(), text.size());
}

// The values of FILES in file order, empty ones included.
std::vector<std::string> FileValues(const CSimpleIniA& ini) {
    CSimpleIniA::TNamesDepend keys;
    ini.GetAllKeys(kFiles, keys);
    keys.sort(CSimpleIniA::Entry::LoadOrder());
    std::vector<std::string> values;
    values.reserve(keys.size());
    for (const auto& key : keys) values.emplace_back(ini.GetValue(kFiles, key.pItem, ""));
    return values;
}

// The window shows a stored value decoded as UTF-8, bytes that are not UTF-8 replaced, and hands
// back what it shows.
std::string ShownAs(const std::string& stored) { return QString::fromStdString(stored).toStdString(); }

// A shown text that is the decoding of a stored value stands for that value, so the stored bytes
// are written back instead of the replacement characters: a path in another encoding keeps
// naming its file. Values the window shows unchanged need no such care.
class StoredBytes {
public:
    void Remember(const std::string& stored) {
        std::string shown = ShownAs(stored);
        if (shown != stored) by_shown_[std::move(shown)].push_back(stored);
    }
    // For one list item: each stored value is used once, in order; the last of a shown text
    // stays for further items that show the same.
    std::string TakeFor(const std::string& shown) {
        const auto it = by_shown_.find(shown);
        if (it == by_shown_.end()) return shown;
        std::string stored = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
        return stored;
    }
    std::string PeekFor(const std::string& shown) const {
        const auto it = by_shown_.find(shown);
        return it == by_shown_.end() ? shown : it->second.front();
    }

private:
    std::map<std::string, std::deque<std::string>> by_shown_;
};

}  // namespace

std::filesystem::path SettingsPath(const std::filesystem::path& exe_dir, uid_t user) {
    const auto beside = exe_dir / kSettingsFileName;
    std::error_code ec;
    struct stat folder {};
    const bool portable = user != 0 && ::stat(exe_dir.c_str(), &folder) == 0 && folder.st_uid == user &&
                          FolderWritable(exe_dir);
    if (portable) return beside;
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

StoredSettings ParseSettings(std::string_view text) {
    CSimpleIniA ini;
    Load(ini, text);
    StoredSettings s;
    s.main_form = ini.GetValue(kCommon, "MainForm", "");
    s.last_file = ini.GetValue(kCommon, "LastFile", "");
    for (std::string& value : FileValues(ini)) {
        if (!value.empty()) s.files.push_back(std::move(value));
    }
    return s;
}

StoredSettings ReadSettings(const std::filesystem::path& path) {
    const RegularFileRead file = ReadRegularFile(path, kMaxSettingsBytes);
    if (!file.ok()) return {};
    return ParseSettings(std::string_view(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()));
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

std::string UpdatedSettings(std::string_view existing, const std::optional<std::string>& main_form,
                            const std::string& last_file, const std::vector<std::string>& files) {
    CSimpleIniA ini;
    Load(ini, existing);
    // The box's text is the stored LastFile or, when chosen from the list, one of its items. The
    // stored LastFile wins when both show as the box's text, its bytes UTF-8 or not.
    const std::string stored_last = ini.GetValue(kCommon, "LastFile", "");
    StoredBytes stored_files;
    for (const std::string& value : FileValues(ini)) stored_files.Remember(value);
    const std::string last = ShownAs(stored_last) == last_file ? stored_last : stored_files.PeekFor(last_file);

    if (main_form) ini.SetValue(kCommon, "MainForm", main_form->c_str());
    ini.SetValue(kCommon, "LastFile", last.c_str());
    for (std::size_t i = 0; i < files.size(); ++i) {
        ini.SetValue(kFiles, std::to_string(i).c_str(), stored_files.TakeFor(files[i]).c_str());
    }
    std::string text;
    ini.Save(text, false);
    return text;
}

std::optional<std::string> WriteSettings(const std::filesystem::path& path,
                                         const std::optional<std::string>& main_form,
                                         const std::string& last_file,
                                         const std::vector<std::string>& files) {
    const std::string error = "Unable to write to " + PrintableText(path.string());
    // Keys this run does not write stay as they are; a file that exists but cannot be read is
    // not replaced, so that nothing in it is lost.
    const RegularFileRead existing = ReadRegularFile(path, kMaxSettingsBytes);
    if (!existing.ok() && existing.failure != FileReadFailure::Missing) return error;
    const std::string text = UpdatedSettings(
        std::string_view(reinterpret_cast<const char*>(existing.bytes.data()), existing.bytes.size()), main_form,
        last_file, files);
    if (WriteRegularFile(path, text)) return error;
    return std::nullopt;
}

}  // namespace ff

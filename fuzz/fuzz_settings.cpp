#include <QString>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/settings.h"

namespace {
// What the window hands back for a stored value: the text it shows, decoded as UTF-8.
std::string Shown(const std::string& stored) { return QString::fromStdString(stored).toStdString(); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ff::StoredSettings read = ff::ParseSettings(text);
    ff::ParseWindowPosition(read.main_form);
    // Written back as the window hands it back, the box's text is the stored bytes again.
    std::vector<std::string> shown;
    for (const std::string& file : read.files) shown.push_back(Shown(file));
    const std::string written = ff::UpdatedSettings(text, std::nullopt, Shown(read.last_file), shown);
    const ff::StoredSettings again = ff::ParseSettings(written);
    if (again.last_file != read.last_file || again.main_form != read.main_form) __builtin_trap();
    return 0;
}

#include "device/access.h"

#include <filesystem>
#include <system_error>

namespace ff {
namespace {

#ifndef FLASHFEEDER_UDEV_RULE_PATH
#define FLASHFEEDER_UDEV_RULE_PATH "/etc/udev/rules.d/70-flashfeeder-ftdi.rules"
#endif
#ifndef FLASHFEEDER_ACCESS_GROUP
#define FLASHFEEDER_ACCESS_GROUP "plugdev"
#endif

constexpr const char* kRuleName = "70-flashfeeder-ftdi.rules";

}  // namespace

DeviceAccess FindDeviceAccess() {
    DeviceAccess access{FLASHFEEDER_UDEV_RULE_PATH, false, FLASHFEEDER_ACCESS_GROUP};
    const std::filesystem::path places[] = {FLASHFEEDER_UDEV_RULE_PATH,
                                            std::filesystem::path("/etc/udev/rules.d") / kRuleName,
                                            std::filesystem::path("/usr/lib/udev/rules.d") / kRuleName,
                                            std::filesystem::path("/lib/udev/rules.d") / kRuleName};
    for (const auto& place : places) {
        std::error_code error;
        if (std::filesystem::is_regular_file(place, error)) {
            access.rule_path = place.string();
            access.rule_installed = true;
            break;
        }
    }
    return access;
}

std::string PermissionHintLine() {
    const DeviceAccess access = FindDeviceAccess();
    const std::string join = "добавьте пользователя в группу " + access.group + " (sudo usermod -aG " +
                             access.group + " ИМЯ) и войдите заново";
    if (access.rule_installed) {
        return "Нет прав на открытие устройства. Правило udev установлено (" + access.rule_path +
               "): работайте за этим компьютером или " + join + ", затем подключите прибор заново.";
    }
    return "Нет прав на открытие устройства: установите правило udev " + std::string(kRuleName) +
           " в /etc/udev/rules.d (sudo udevadm control --reload) или " + join +
           ", затем подключите прибор заново.";
}

}  // namespace ff

/*
 * Looks for the udev rule file on disk and words the permission hint to match: with the rule in
 * place the advice is to join the group, without it to install the rule first. The hint runs the
 * lookup anew on each call, so a rule installed meanwhile changes the next hint.
 */
#include "device/access.h"

#include "link/text_catalog.h"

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
    // These values stand when no place has the rule, so `rule_path` then says where it should go.
    DeviceAccess access{FLASHFEEDER_UDEV_RULE_PATH, false, FLASHFEEDER_ACCESS_GROUP};
    const std::filesystem::path places[] = {FLASHFEEDER_UDEV_RULE_PATH,
                                            std::filesystem::path("/etc/udev/rules.d") / kRuleName,
                                            std::filesystem::path("/usr/lib/udev/rules.d") / kRuleName,
                                            std::filesystem::path("/lib/udev/rules.d") / kRuleName};
    // The first hit wins, so the build's own path comes before the usual ones. With the
    // `error_code` overload, a path that cannot be examined counts as absent instead of throwing.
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
    if (access.rule_installed) {
        return FillIn(Translate("Нет прав на открытие устройства. Правило udev установлено (%1): работайте за "
                                "этим компьютером или добавьте пользователя в группу %2 (sudo usermod -aG %2 "
                                "ИМЯ) и войдите заново, затем подключите прибор заново."),
                      {access.rule_path, access.group});
    }
    // Takes the bare file name, since the sentence itself names the directory.
    return FillIn(Translate("Нет прав на открытие устройства: установите правило udev %1 в /etc/udev/rules.d "
                            "(sudo udevadm control --reload) или добавьте пользователя в группу %2 (sudo "
                            "usermod -aG %2 ИМЯ) и войдите заново, затем подключите прибор заново."),
                  {kRuleName, access.group});
}

}  // namespace ff

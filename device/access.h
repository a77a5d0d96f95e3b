#pragma once

#include <string>

namespace ff {

// How this user can be given access to the bridges: the udev rule grants it to the user at the
// seat and to the members of a group (service accounts, SSH logins, station services).
struct DeviceAccess {
    std::string rule_path;  // where the rule is installed, or where it should go
    bool rule_installed = false;
    std::string group;
};

// Looks for the rule where this build installs it and where packages and users put it.
DeviceAccess FindDeviceAccess();

// The hint for a user who may not open a device, in the window's words, on one line.
std::string PermissionHintLine();

}  // namespace ff

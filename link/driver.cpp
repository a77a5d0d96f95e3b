/*
 * Turns a driver status into its number and into a short fixed text.
 */
#include "link/driver.h"

namespace ff {

int StatusNumber(DriverStatus status) { return static_cast<int>(status); }

const char* StatusText(DriverStatus status) {
    switch (status) {
        case DriverStatus::Ok: return "ok";
        case DriverStatus::InvalidHandle: return "invalid handle";
        case DriverStatus::DeviceNotFound: return "device not found";
        case DriverStatus::DeviceNotOpened: return "device not opened";
        case DriverStatus::IoError: return "I/O error";
        case DriverStatus::InsufficientResources: return "insufficient resources";
        case DriverStatus::InvalidParameter: return "invalid parameter";
        case DriverStatus::PermissionDenied: return "permission denied";
        case DriverStatus::DeviceBusy: return "device busy";
        case DriverStatus::OtherError: return "error";
    }
    // Reached only by a value that matches no enumerator, such as a number cast to DriverStatus;
    // with no default label, compilers can warn when a new status lacks its case.
    return "error";
}

}  // namespace ff

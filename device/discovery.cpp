#include "device/discovery.h"

#include <climits>

#include "device/identification.h"

namespace ff {
namespace {

std::string NumberOrPlaceholder(const TFirmwareVersion& v) {
    return v.Number != 0 ? DisplayText(v) : kPlaceholder;
}

}  // namespace

std::int32_t SerialNumberFromText(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = std::min<std::int64_t>(value * 10 + (text[i] - '0'), std::int64_t{INT_MAX} + 1);
    }
    if (negative) return static_cast<std::int32_t>(-value);
    return static_cast<std::int32_t>(std::min<std::int64_t>(value, INT_MAX));
}

bool Discovery::OnDeviceChange(int event) {
    reports_.AddLog("Message " + std::to_string(event) + " rised");
    return event == kDeviceTreeChanged;
}

void Discovery::FindDevice() {
    view_.ClearMessageLine();
    if (busy_) {
        reports_.AddLog("FindDevice busy");
        return;
    }
    busy_ = true;
    if (link_.IsOpen()) {
        CheckPresence();
    } else {
        Enumerate();
    }
    busy_ = false;
}

void Discovery::CheckPresence() {
    std::string description;
    std::string serial;
    const bool present = link_.DeviceInfo(description, serial) == DriverStatus::Ok &&
                         description.compare(0, description_prefix.size(), description_prefix) == 0;
    if (present) return;
    reports_.AddLog("Устройство отключено");
    if (stop_write) stop_write();
    link_.CloseDevice();
    view_.ShowDevice(kPlaceholder, kPlaceholder, kPlaceholder);
    view_.SetWriteEnabled(false);
}

void Discovery::Enumerate() {
    Driver& driver = link_.driver();
    std::uint32_t count = 0;
    if (driver.CountDevices(count) != DriverStatus::Ok) {
        reports_.AddLog("FT_ListDevices failed");
        return FinishNotFound();
    }
    if (count == 0) {
        reports_.AddLog("FT_ListDevices = 0");
        return FinishNotFound();
    }
    int budget = kEnumerationBudget;
    bool permission_denied = false;
    for (std::uint32_t index = 0; index < count; ++index) {
        // An index reached with the budget used up gets a few attempts of its own.
        int late_attempts = budget > 0 ? 0 : kAttemptsAfterBudget;
        while (true) {
            std::string description;
            const DriverStatus listed = driver.Description(index, description);
            if (listed != DriverStatus::Ok) {
                permission_denied |= listed == DriverStatus::PermissionDenied;
                reports_.AddLog("FT_ListDevices(" + std::to_string(index) + ") failed with " +
                                std::to_string(StatusNumber(listed)));
            } else {
                reports_.AddLog("found dev " + description_prefix);
                std::string serial;
                if (description == description_prefix &&
                    driver.SerialNumber(index, serial) == DriverStatus::Ok) {
                    return IdentifyDevice(index, serial);
                }
            }
            clock_.SleepMs(kEnumerationPauseMs);
            if (budget > 0) {
                if (--budget > 0) continue;
                break;
            }
            if (--late_attempts <= 0) break;
        }
    }
    if (permission_denied) reports_.AddLog(kPermissionHintLine);
    FinishNotFound();
}

void Discovery::IdentifyDevice(std::uint32_t index, const std::string& serial_text) {
    found_.serial_text = serial_text;
    found_.serial_number = SerialNumberFromText(serial_text);
    reports_.AddLog("Подключено новое устройство");
    // Open the device that matched, by its serial number: the driver's index 0 may be another
    // bridge altogether.
    link_.ChooseDevice({index, found_.serial_text});
    QueryDeviceInfo(link_, clock_, reports_, found_.device_version, found_.loader_version);
    const std::int32_t serial = found_.serial_number;
    view_.ShowDevice(serial != 0 ? std::to_string(serial) : kPlaceholder,
                     NumberOrPlaceholder(found_.device_version),
                     NumberOrPlaceholder(found_.loader_version));
    reports_.AddLog("Серийный номер " + std::to_string(serial));
    reports_.AddLog("Версия прошивки " + DisplayText(found_.device_version));
    reports_.AddLog("Версия загрузчика " + DisplayText(found_.loader_version));
    if (found_.device_version.Number != 0 && serial != 0) {
        view_.SetWriteEnabled(true);
        if (auto_write) {
            clock_.SleepMs(kAutoWriteDelayMs);
            view_.ClickWrite();
        }
    } else {
        view_.SetWriteEnabled(false);
    }
}

void Discovery::FinishNotFound() {
    view_.SetWriteEnabled(false);
    view_.ShowDevice(kPlaceholder, kPlaceholder, kPlaceholder);
    reports_.AddLog("Устройство не найдено");
}

}  // namespace ff

#include "device/discovery.h"

#include <climits>

#include "device/session_events.h"
#include "device/access.h"
#include "device/texts.h"
#include "link/text_catalog.h"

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
    // Stops growing at 2147483648, one past INT_MAX, so long digit strings cannot overflow and
    // "-2147483648" still converts exactly. A positive value is cut to 2147483647 below. Text
    // after the digits is ignored: "12ab" gives 12.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = std::min<std::int64_t>(value * 10 + (text[i] - '0'), std::int64_t{INT_MAX} + 1);
    }
    if (negative) return static_cast<std::int32_t>(-value);
    return static_cast<std::int32_t>(std::min<std::int64_t>(value, INT_MAX));
}

ListingEntry ReadListingAt(Driver& driver, std::uint32_t index, const std::string& description_prefix,
                           bool every_device) {
    ListingEntry entry;
    entry.device.index = index;
    entry.described = driver.Description(index, entry.device.description);
    if (entry.described != DriverStatus::Ok) entry.device.description.clear();
    entry.ours = entry.described == DriverStatus::Ok && entry.device.description == description_prefix;
    if (!entry.ours && !every_device) return entry;
    const bool serial = driver.SerialNumber(index, entry.device.serial) == DriverStatus::Ok;
    if (!serial) entry.device.serial.clear();
    entry.supported = entry.ours && serial;
    if ((entry.supported || every_device) && driver.PortPath(index, entry.device.port) != DriverStatus::Ok) {
        entry.device.port.clear();
    }
    return entry;
}

EnumerationResult EnumerateDevices(Driver& driver, Clock& clock, const EventsAbout& tell,
                                   const std::string& description_prefix,
                                   const DeviceFilter& wanted, bool all, RefusedIndex refused) {
    EnumerationResult result;
    std::uint32_t count = 0;
    if (driver.CountDevices(count) != DriverStatus::Ok) {
        tell.Log("FT_ListDevices failed");
        result.listing_failed = true;
        return result;
    }
    if (count == 0) {
        tell.Log("FT_ListDevices = 0");
        return result;
    }
    int budget = kEnumerationBudget;
    for (std::uint32_t index = 0; index < count && !clock.Cancelled(); ++index) {
        // An index reached with the budget used up gets a few attempts of its own.
        int late_attempts = budget > 0 ? 0 : kAttemptsAfterBudget;
        while (!clock.Cancelled()) {
            ListingEntry entry = ReadListingAt(driver, index, description_prefix);
            const DriverStatus listed = entry.described;
            if (listed != DriverStatus::Ok) {
                result.permission_denied |= listed == DriverStatus::PermissionDenied;
                tell.Log("FT_ListDevices(" + std::to_string(index) + ") failed with " +
                               std::to_string(StatusNumber(listed)));
                if (listed == DriverStatus::PermissionDenied && refused == RefusedIndex::PassOver) break;
            } else {
                tell.Log("found dev " + description_prefix);
                if (entry.supported) {
                    if (!wanted || wanted(entry.device)) {
                        result.devices.push_back(std::move(entry.device));
                        if (!all) return result;
                    }
                    break;
                }
            }
            clock.SleepMs(kEnumerationPauseMs);
            if (budget > 0) {
                if (--budget > 0) continue;
                break;
            }
            if (--late_attempts <= 0) break;
        }
    }
    return result;
}

FoundDevice IdentifyListed(UsbLink& link, Clock& clock, const EventsAbout& tell, const ListedDevice& device) {
    FoundDevice found;
    found.listed = device;
    found.serial_number = SerialNumberFromText(device.serial);
    tell.Log(Translate(kTextNewDevice));
    // Open the device that matched, where it is plugged: the driver's index 0 may be another
    // bridge altogether, and two devices may carry one serial number.
    DeviceChoice choice{device.index, device.serial, std::nullopt};
    if (!device.port.empty()) choice.port = device.port;
    link.ChooseDevice(choice);
    found.identification = QueryDeviceInfo(link, clock, tell, found.device_version, found.loader_version);
    if (found.identification == Identification::OpenFailed) found.open_status = link.LastOpenStatus();
    tell.Log(Translate("Серийный номер ") + std::to_string(found.serial_number));
    tell.Log(Translate("Версия прошивки ") + DisplayText(found.device_version));
    tell.Log(Translate("Версия загрузчика ") + DisplayText(found.loader_version));
    return found;
}

std::string DeviceChangeLine(int event) { return "Message " + std::to_string(event) + " rised"; }

EventsAbout Discovery::Tell() const { return EventsAbout(events_); }

bool Discovery::OnDeviceChange(int event) {
    Tell().Log(DeviceChangeLine(event));
    return event == kDeviceTreeChanged;
}

void Discovery::FindDevice() {
    view_.ClearMessageLine();
    if (busy_) {
        Tell().Log("FindDevice busy");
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

bool DeviceStillAttached(UsbLink& link, const EventsAbout& tell, const std::string& description_prefix) {
    std::string description;
    std::string serial;
    const bool present = link.DeviceInfo(description, serial) == DriverStatus::Ok &&
                         description.compare(0, description_prefix.size(), description_prefix) == 0;
    if (present) return true;
    tell.Log(Translate(kTextDeviceGone));
    link.CloseDevice();
    return false;
}

bool Discovery::CheckPresence() {
    if (DeviceStillAttached(link_, Tell(), description_prefix)) return true;
    view_.ShowDevice(kPlaceholder, kPlaceholder, kPlaceholder);
    view_.SetWriteEnabled(false);
    return false;
}

void Discovery::Enumerate() {
    const EnumerationResult result =
        EnumerateDevices(link_.driver(), clock_, Tell(), description_prefix, nullptr, false);
    permission_denied_ = result.permission_denied;
    if (!result.devices.empty()) return IdentifyDevice(result.devices.front());
    if (result.permission_denied) Tell().Log(PermissionHintLine());
    FinishNotFound();
}

void Discovery::IdentifyDevice(const ListedDevice& device) {
    found_ = IdentifyListed(link_, clock_, Tell(), device);
    const std::int32_t serial = found_.serial_number;
    view_.ShowDevice(serial != 0 ? std::to_string(serial) : kPlaceholder,
                     NumberOrPlaceholder(found_.device_version),
                     NumberOrPlaceholder(found_.loader_version));
    if (found_.Writable()) {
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
    Tell().Log(Translate(kTextDeviceNotFound));
}

}  // namespace ff

#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "link/frames.h"
#include <vector>

#include "device/discovery.h"
#include "image/firmware_version.h"

namespace ff {

// Which device something is about: where it is plugged and the serial number it reports. Two
// devices may share a serial number; no two share a port at once.
struct DeviceKey {
    std::string serial;
    std::string port;
    auto operator<=>(const DeviceKey&) const = default;
};
inline DeviceKey KeyOf(const ListedDevice& device) { return {device.serial, device.port}; }

// How far a device session got, and how it ended.
enum class SessionStage { Open, Identify, Check, Write, Confirm };
enum class SessionResult { Confirmed, Written, Mismatch, Failed, Refused, Stopped };
// Interrupted: the write completed, and a stop came while the device was being asked what it
// runs; its flash holds the image all the same.
enum class Confirmation { NotAsked, Confirmed, Mismatch, NotSeen, Interrupted };
const char* StageName(SessionStage stage);
const char* ResultName(SessionResult result);
const char* ConfirmationName(Confirmation confirmation);

// Everything a device session found out, as one value.
struct SessionOutcome {
    FoundDevice device;
    SessionStage stage = SessionStage::Open;
    SessionResult result = SessionResult::Failed;
    std::string message;  // the last report the user was given, in the window's words
    int last_status = 0;  // status of the last accepted flash reply; 128 when there was none
    std::vector<int> protected_sectors;
    std::uint32_t duration_ms = 0;
    Confirmation confirmation = Confirmation::NotAsked;
    // What the device ran when it came back; set only when a version was read from it.
    TFirmwareVersion firmware_after;

    DeviceKey key() const { return KeyOf(device.listed); }
    // Identification asked the device to start its loader: the device is to be plugged in
    // again and written then. A step on the way, not how the device ended.
    bool LoaderStarted() const { return device.identification == Identification::LoaderStarted; }
};

// A session that ended before any write job ran: no flash reply, so the last status is the
// reply code for OK, as with a job that got none.
inline SessionOutcome EndedBeforeWrite(const FoundDevice& device, SessionStage stage, SessionResult result,
                                       std::string message) {
    SessionOutcome outcome;
    outcome.device = device;
    outcome.stage = stage;
    outcome.result = result;
    outcome.message = std::move(message);
    outcome.last_status = stOk;
    return outcome;
}

}  // namespace ff

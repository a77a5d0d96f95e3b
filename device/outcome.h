#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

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
// Why a device ended as it did: one word from a stable list (docs/cli.md, "Causes"), in every
// outcome, result event, journal entry, record and metric. New causes may be added; none is
// renamed or given another meaning.
enum class Cause {
    None,             // it went as asked: written, and confirmed when that was asked
    Unplugged,        // the device went away during the write
    NoAnswer,         // the device stopped answering (or never answered identification)
    Refused,          // the device refused an erase or a block with a status (last_status)
    Blocked,          // the device answered that it is blocked
    ReplyMismatch,    // a reply came that does not answer the request
    Protected,        // written, but sectors of the image were protected and kept their contents
    ImageGeneration,  // the image is of another device generation than the loader's
    ImageType,        // the image is for another type of device
    ImageTooLarge,    // the payload does not fit the device's flash
    ImageInvalid,     // the image file is not a valid image
    Permission,       // this user may not open the device
    Busy,             // another program holds the device
    NotFound,         // no supported device found, or it could not be opened for another reason
    NotIdentified,    // no firmware version or serial number was read
    LoaderStarted,    // the loader was started; the device was not plugged in again
    Stopped,          // stopped by the user
    ConfirmTimeout,   // written, but not seen back within the confirmation time
    VersionMismatch,  // written, but came back running another version
    RecordNotStored,  // the device's record could not be stored
    Unknown,          // none of the above can be told (records from before causes were kept)
};
inline constexpr Cause kCauses[] = {
    Cause::None,          Cause::Unplugged,     Cause::NoAnswer,        Cause::Refused,
    Cause::Blocked,       Cause::ReplyMismatch, Cause::Protected,       Cause::ImageGeneration,
    Cause::ImageType,     Cause::ImageTooLarge, Cause::ImageInvalid,    Cause::Permission,
    Cause::Busy,          Cause::NotFound,      Cause::NotIdentified,   Cause::LoaderStarted,
    Cause::Stopped,       Cause::ConfirmTimeout, Cause::VersionMismatch, Cause::RecordNotStored,
    Cause::Unknown,
};
const char* CauseName(Cause cause);
// The cause of a name, or Unknown for a name not on the list.
Cause CauseNamed(std::string_view name);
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
    Cause cause = Cause::Unknown;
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
                                       Cause cause, std::string message) {
    SessionOutcome outcome;
    outcome.device = device;
    outcome.cause = cause;
    outcome.stage = stage;
    outcome.result = result;
    outcome.message = std::move(message);
    outcome.last_status = stOk;
    return outcome;
}

}  // namespace ff

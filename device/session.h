#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/discovery.h"
#include "device/reports.h"
#include "device/write_session.h"
#include "flash/write_firmware.h"
#include "image/firmware_version.h"
#include "link/clock.h"
#include "link/text_catalog.h"
#include "link/driver.h"

namespace ff {

// How far a device session got, and how it ended.
enum class SessionStage { Open, Identify, Check, Write, Confirm };
enum class SessionResult { Confirmed, Written, Mismatch, Failed, Refused, Stopped };
enum class Confirmation { NotAsked, Confirmed, Mismatch, NotSeen };
const char* StageName(SessionStage stage);
const char* ResultName(SessionResult result);
const char* ConfirmationName(Confirmation confirmation);

// An accepted image, ready to be judged against devices and written.
struct ImageToWrite {
    std::string source;  // a file path, or "built-in image"
    TFirmwareVersion version;
    std::string date;
    std::vector<std::uint8_t> payload;
};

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
    TFirmwareVersion firmware_after;  // what the device ran when it came back
};

// Refusal of an image for an identified device, in the order a write applies the checks: the
// compatibility rules, then whether the payload fits the device's flash from its first writable
// sector on (bytes past the end of the map would silently not be written).
inline constexpr const char* kTextImageTooLarge = FF_TEXT("Прошивка не помещается в память прибора");
std::optional<std::string> CheckImageForDevice(const FoundDevice& device,
                                               const TFirmwareVersion& image_version,
                                               std::size_t payload_size, bool dont_check_version);

// Discovery passes as device-change notifications arm them: one pass 500 ms after the last
// notification of a burst.
class PassSource {
public:
    virtual ~PassSource() = default;
    // Waits up to `ms` for a pass later than `seen`; true, with `seen` moved on, when one is due.
    virtual bool WaitForPass(std::uint64_t& seen, std::uint32_t ms) = 0;
    virtual std::uint64_t LatestPass() const = 0;
    // False where no notifications arrive and passes come at a fixed period instead.
    virtual bool Notified() const = 0;
};

// What a session needs of its front end: log lines and reports, the (often empty) device view,
// and the write job's main-thread calls.
class SessionHost : public Reports, public DeviceView, public WriteHost {
public:
    void ReportError(const std::string& text) override = 0;
};

struct SessionOptions {
    std::string description_prefix = kDescriptionPrefix;
    bool dont_check_version = false;
    bool confirm = false;
    std::uint32_t confirm_timeout_ms = 60000;
};

// One device from identification to its outcome: identify, check the image, open, write while
// testing at each pass that the device is still there, and, when asked, confirm that it comes
// back at its port running the image's version. Blocks the calling thread, which serves as the
// session's main thread; the clock's cancel ends it at any stage.
SessionOutcome RunDeviceSession(Driver& driver, Clock& clock, Tones& tones, SessionHost& host,
                                PassSource& passes, const ListedDevice& device,
                                const ImageToWrite& image, const SessionOptions& options);

// Confirmation alone: waits up to `timeout_ms` for the device at `port` with serial `serial` to
// come back, identifies it and compares its firmware version with `expected`.
Confirmation ConfirmWrite(Driver& driver, Clock& clock, Reports& reports, PassSource& passes,
                          const ListedDevice& written, const TFirmwareVersion& expected,
                          const std::string& description_prefix, std::uint32_t timeout_ms,
                          TFirmwareVersion& found_version);

}  // namespace ff

#pragma once

#include <string>

namespace ff {

// What a discovery pass changes in a window: the controls the pass drives. What the pass has to
// tell (its log lines and reports) goes out as session events (device/session_events.h).
class DeviceView {
public:
    virtual ~DeviceView() = default;
    // Texts already formatted: a version, a serial number, or the placeholder "------".
    virtual void ShowDevice(const std::string& serial, const std::string& device_version,
                            const std::string& loader_version) = 0;
    virtual void SetWriteEnabled(bool enabled) = 0;
    // Empties and hides the unattended-mode message line.
    virtual void ClearMessageLine() = 0;
    // Starts a write as a click on the write button does (unattended automatic write).
    virtual void ClickWrite() = 0;
};

inline constexpr const char* kPlaceholder = "------";

}  // namespace ff

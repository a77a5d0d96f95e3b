#pragma once

#include <cstdint>
#include <string>

#include "link/tones.h"

namespace ff {

// What device and flash code needs of a window: log lines and user reports. Texts are UTF-8.
// The desktop window shows message boxes (or tones and its message line); the command-line
// program prints.
class Reports {
public:
    virtual ~Reports() = default;
    virtual void AddLog(const std::string& line) = 0;
    virtual void ReportError(const std::string& text) = 0;
    virtual void ReportMessage(const std::string& text, bool is_error) = 0;
};

// What a discovery pass changes in a window.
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

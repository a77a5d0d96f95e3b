#pragma once

#include <cstdint>
#include <string>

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

// A tone of a frequency for a duration; returns when it ends.
class Tones {
public:
    virtual ~Tones() = default;
    virtual void Beep(std::uint32_t frequency_hz, std::uint32_t duration_ms) = 0;
};

inline constexpr const char* kPlaceholder = "------";

}  // namespace ff

namespace ff {

// Where no sound can be made: the tone's time passes all the same.
class SilentTones final : public Tones {
public:
    explicit SilentTones(class Clock& clock) : clock_(clock) {}
    void Beep(std::uint32_t, std::uint32_t duration_ms) override;

private:
    class Clock& clock_;
};

}  // namespace ff

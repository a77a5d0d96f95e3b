#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "link/usb_link.h"

namespace ff {

// The hidden service key sequence: Ctrl+Alt+V, then Ctrl+Alt+Q less than 2 s later, then
// Ctrl+Alt+J more than 2 s after that (a pause, not a window).
class ServiceKeySequence {
public:
    static constexpr std::uint32_t kWindowMs = 2000;

    struct Outcome {
        bool consumed = false;          // the key is not passed on to the focused control
        std::uint32_t tone_hz = 0;      // acknowledgement tone, 50 ms; 0 for none
        bool run_self_test = false;
    };
    static constexpr std::uint32_t kToneMs = 50;

    // A key press: its letter (upper case), whether Ctrl and Alt are held (Shift is not looked
    // at), and the tick count.
    Outcome OnKey(char letter, bool ctrl, bool alt, std::uint32_t now);

private:
    std::uint32_t first_tick_ = 0;
    std::uint32_t second_tick_ = 0;
};

// How the device answered the self-test request.
struct SelfTestResult {
    bool passed = false;
    // What the window's title shows.
    const char* title() const { return passed ? "OK" : "Fail"; }
    bool operator==(const SelfTestResult&) const = default;
};

// Sends the self-test request; nothing when the device cannot be opened. A device that is
// already open belongs to a running write: it is neither used nor closed.
std::optional<SelfTestResult> RunSelfTest(UsbLink& link);

}  // namespace ff

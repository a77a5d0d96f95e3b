#pragma once

#include "image/firmware_version.h"
#include "link/clock.h"
#include "link/usb_link.h"

namespace ff {

class EventsAbout;

inline constexpr int kIdentifyAttempts = 20;
inline constexpr std::uint32_t kIdentifyPauseMs = 500;

// How an identification ended, for callers that must tell the user more than the labels do.
enum class Identification {
    Answered,          // the firmware version answer came (accepted or not)
    OpenFailed,        // see the link's LastOpenStatus
    NoAnswer,          // every attempt went unanswered
    LoaderStarted,     // the device must be plugged in again
    LoaderStartError,  // the loader start was refused
    UnknownAnswer,     // the loader start answer was not understood
    Cancelled,
};

// Asks the device for its firmware version, loader version and part identification; when the
// firmware does not answer, asks it to start its loader. Opens the device and closes it again.
// Both records are cleared first; a record that could not be read stays cleared.
Identification QueryDeviceInfo(UsbLink& link, Clock& clock, const EventsAbout& tell,
                               TFirmwareVersion& device, TFirmwareVersion& loader);

}  // namespace ff

#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "link/clock.h"
#include "link/driver.h"

namespace ff {

// Which device OpenDevice opens: the one at a USB port when a port path is given (two devices
// may share a serial number), else by serial number, else by driver index.
struct DeviceChoice {
    std::uint32_t index = 0;
    std::optional<std::string> serial;
    std::optional<std::string> port;
};

// Moves bytes to and from one device. Used from the main thread and from a write worker at once:
// a close never overlaps a driver call on the open handle, a wait in progress ends with -1 at its
// next poll after a close, and every exchange that starts after the close fails. Once the clock
// is cancelled, sends fail and waits end at their next poll as well.
class UsbLink {
public:
    static constexpr std::uint32_t kDriverTimeoutMs = 500;
    static constexpr std::size_t kMaxChunk = 64;
    static constexpr std::uint32_t kChunkPauseMs = 1;
    // A text answer (the loader start's) has no length of its own: it is complete once the line
    // has been quiet this long. Longer than the bridge's default latency timer (16 ms) plus a
    // USB frame, so a text cut into packets by the bridge is read whole.
    static constexpr std::uint32_t kTextQuietGapMs = 20;
    // A wait for the driver's next bytes is cut into steps of at most this, to notice a cancel.
    static constexpr std::uint32_t kLongestDriverWaitMs = 5;

    UsbLink(Driver& driver, Clock& clock) : driver_(driver), clock_(clock) {}
    ~UsbLink() { CloseDevice(); }
    UsbLink(const UsbLink&) = delete;
    UsbLink& operator=(const UsbLink&) = delete;

    // The device that later OpenDevice calls open (index 0 until chosen).
    void ChooseDevice(DeviceChoice choice);

    // True when a device is open afterwards. An open device is kept as it is.
    bool OpenDevice();
    // Why the last OpenDevice failed (Ok after a success).
    DriverStatus LastOpenStatus() const;
    void CloseDevice();
    bool IsOpen() const;

    // True only when every byte was handed to the driver.
    bool SendPacket(const std::uint8_t* bytes, std::uint32_t count);
    // Clears `capacity` bytes of `buffer` and gathers the answer to the last request, however
    // the bridge cuts it into pieces, for at most `timeout_ms`: the answer to a frame until its
    // header's Length bytes are in (at most `capacity`), a text answer until the line has been
    // quiet for kTextQuietGapMs. Returns the bytes gathered when the wait ends, or -1 when none
    // came, more than `capacity` were waiting, a read failed or the device was closed.
    int ReceiveReply(std::uint8_t* buffer, std::uint32_t capacity, int timeout_ms);

    // Asks the driver about the open device; fails once it has gone or when none is open.
    DriverStatus DeviceInfo(std::string& description, std::string& serial);

    // What the driver knows of the time an exchange with the open device takes; nothing when none
    // is open.
    ExchangeTiming Timing();

    Driver& driver() { return driver_; }

private:
    Driver& driver_;
    Clock& clock_;
    mutable std::mutex mutex_;  // guards handle_, choice_, last_open_status_,
                                // last_request_framed_ and every driver call on the open handle,
                                // the close included
    DriverHandle handle_ = kNoHandle;
    DeviceChoice choice_;
    DriverStatus last_open_status_ = DriverStatus::Ok;
    bool last_request_framed_ = false;  // the last send was a frame, so its answer is one too
};

}  // namespace ff

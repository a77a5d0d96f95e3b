#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ff {

// What a driver call answers. The numbers are what log lines print.
enum class DriverStatus : int {
    Ok = 0,
    InvalidHandle = 1,
    DeviceNotFound = 2,
    DeviceNotOpened = 3,
    IoError = 4,
    InsufficientResources = 5,
    InvalidParameter = 6,
    PermissionDenied = 7,  // listed, but this user may not open it (see the udev rule)
    DeviceBusy = 8,        // another program holds it
    OtherError = 18,
};

int StatusNumber(DriverStatus status);
const char* StatusText(DriverStatus status);

// What a backend knows of how long an exchange with an open device takes, for an estimate of a
// write's length. A part the backend does not know is absent; nothing is guessed.
struct ExchangeTiming {
    // The way between the bridge and the device.
    struct Line {
        std::uint32_t baud = 0;           // bits per second; 0: the bytes take no time on it
        std::uint32_t bits_per_byte = 0;  // start, data, parity and stop bits of one byte
        // The bridge holds a short answer back until its latency timer runs out, at most this.
        std::uint32_t answer_hold_ms = 0;
    };
    // The device's own time from a request's last byte to its answer.
    struct DeviceTimes {
        std::uint32_t reply_ms = 0;        // every answer
        std::uint32_t erase_ms = 0;        // on top, for an erase
        std::uint32_t write_block_ms = 0;  // on top, for a block write
    };
    std::optional<Line> line;
    std::optional<DeviceTimes> device;
};

// An open device of a driver; 0 is no device. Backends hand out fresh numbers, so a stale handle
// is merely unknown to them, never a dangling pointer.
using DriverHandle = std::uint64_t;
inline constexpr DriverHandle kNoHandle = 0;

inline constexpr std::uint32_t kPurgeRx = 1;
inline constexpr std::uint32_t kPurgeTx = 2;

// The calls device code makes of a USB-serial bridge driver. Backends translate their library's
// errors into DriverStatus; nothing above sees their types.
class Driver {
public:
    virtual ~Driver() = default;

    // --- Enumeration. Indexes refer to the list taken by the last CountDevices.
    virtual DriverStatus CountDevices(std::uint32_t& count) = 0;
    virtual DriverStatus Description(std::uint32_t index, std::string& description) = 0;
    virtual DriverStatus SerialNumber(std::uint32_t index, std::string& serial) = 0;
    // Where the device is plugged: the bus and the chain of hub ports, such as "1-2.4". A device
    // unplugged and plugged again at the same port has the same path.
    virtual DriverStatus PortPath(std::uint32_t index, std::string& path) = 0;

    // --- Opening.
    virtual DriverStatus OpenByIndex(std::uint32_t index, DriverHandle& handle) = 0;
    virtual DriverStatus OpenBySerial(std::string_view serial, DriverHandle& handle) = 0;
    virtual DriverStatus OpenByPortPath(std::string_view path, DriverHandle& handle) = 0;

    // --- Calls on an open device.
    virtual DriverStatus SetTimeouts(DriverHandle handle, std::uint32_t read_ms,
                                     std::uint32_t write_ms) = 0;
    virtual DriverStatus Purge(DriverHandle handle, std::uint32_t mask) = 0;
    virtual DriverStatus Write(DriverHandle handle, std::span<const std::uint8_t> bytes,
                               std::uint32_t& written) = 0;
    // One piece of a send. A backend that queues pieces for the bus may answer before the piece
    // has left, with `written` the bytes it took; a failure then shows at the next call. `last`:
    // no piece of this send follows, so the device may answer once it is out, and whatever has to
    // be done before an answer (the purge before the send) must be done by then.
    virtual DriverStatus WritePiece(DriverHandle handle, std::span<const std::uint8_t> bytes,
                                    std::uint32_t& written, bool /*last*/) {
        return Write(handle, bytes, written);
    }
    // What the send about to start asks for, as a number the link makes of it (requests of one
    // kind are answered after about the same time): a backend may learn that time and ask the
    // bridge for the answer when it is due. Called before the send's purge.
    virtual void ExpectAnswer(DriverHandle /*handle*/, std::uint32_t /*kind*/) {}
    // Bytes waiting to be read.
    virtual DriverStatus QueueStatus(DriverHandle handle, std::uint32_t& rx_bytes) = 0;
    // Waits at most `ms` for bytes to read, an unplug or a failure, without holding up other calls
    // on the handle. False when the backend cannot wait for its bytes: the caller then pauses on
    // its own clock between polls.
    virtual bool WaitForBytes(DriverHandle /*handle*/, std::uint32_t /*ms*/) { return false; }
    virtual DriverStatus Read(DriverHandle handle, std::span<std::uint8_t> buffer,
                              std::uint32_t& read) = 0;
    virtual DriverStatus Reset(DriverHandle handle) = 0;
    virtual DriverStatus Close(DriverHandle handle) = 0;
    // Fails once the device has gone.
    virtual DriverStatus DeviceInfo(DriverHandle handle, std::string& description,
                                    std::string& serial) = 0;
    // What this backend knows of the time an exchange with the open device takes.
    virtual ExchangeTiming Timing(DriverHandle /*handle*/) { return {}; }

    // `listener` is called, from any thread, whenever the set of attached devices may have
    // changed; an empty one stops the calls. Each backend watches its own devices. Answers why
    // changes cannot be watched, when they cannot: the caller then has to look now and then.
    std::optional<std::string> SetDeviceChangeListener(std::function<void()> listener) {
        const bool watch = static_cast<bool>(listener);
        {
            std::lock_guard lock(listener_mutex_);
            change_listener_ = std::move(listener);
        }
        // Outside the lock: stopping a watcher waits for its thread, which may be calling in.
        return WatchDeviceChanges(watch);
    }

protected:
    // The listener runs under the lock, so that once SetDeviceChangeListener has returned the
    // old listener is never called again, even from another thread.
    void NotifyDeviceChange() const {
        std::lock_guard lock(listener_mutex_);
        if (change_listener_) change_listener_();
    }
    // Starts or stops whatever tells this backend of plugs and unplugs. Backends that see every
    // change themselves (a simulated bus) need nothing.
    virtual std::optional<std::string> WatchDeviceChanges(bool /*watch*/) { return std::nullopt; }

private:
    mutable std::mutex listener_mutex_;  // guards change_listener_ and its calls
    std::function<void()> change_listener_;
};

}  // namespace ff

#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "drivers/ftdi/udev_monitor.h"
#include "link/driver.h"
#include "link/environment.h"

namespace ff {

// The latency timer the backend sets on open, unless $FLASHFEEDER_FTDI_LATENCY_MS says
// otherwise (1 to 255 ms; the chip's own default is 16).
inline constexpr int kFtdiLatencyMs = 1;
inline constexpr const char* kFtdiLatencyVariable = NameOf(ProgramVariable::FtdiLatencyMs);
// The line speed to set on open when none is given to the backend (`ftdi:BAUD`).
inline constexpr const char* kFtdiBaudVariable = NameOf(ProgramVariable::FtdiBaud);

// Real FTDI bridges through libftdi1 over libusb. Descriptions and serial numbers are the USB
// product and serial strings; devices are listed in libusb's enumeration order.
//
// Listing and reading strings only open the USB device: no interface is claimed and no kernel
// driver is unbound. Only a device being opened for use goes through libftdi, which detaches the
// kernel's serial driver from it and binds it again on close. No lock is held across USB I/O, so
// a slow device never stalls the others.
class FtdiDriver final : public Driver {
public:
    // `baud_rate`: set the line speed on open; without it $FLASHFEEDER_FTDI_BAUD, and without
    // that libftdi's 9600 baud stays.
    explicit FtdiDriver(std::optional<int> baud_rate = std::nullopt);
    ~FtdiDriver() override;

    DriverStatus CountDevices(std::uint32_t& count) override;
    DriverStatus Description(std::uint32_t index, std::string& description) override;
    DriverStatus SerialNumber(std::uint32_t index, std::string& serial) override;
    DriverStatus PortPath(std::uint32_t index, std::string& path) override;
    DriverStatus OpenByIndex(std::uint32_t index, DriverHandle& handle) override;
    DriverStatus OpenBySerial(std::string_view serial, DriverHandle& handle) override;
    DriverStatus OpenByPortPath(std::string_view path, DriverHandle& handle) override;
    DriverStatus SetTimeouts(DriverHandle handle, std::uint32_t read_ms,
                             std::uint32_t write_ms) override;
    DriverStatus Purge(DriverHandle handle, std::uint32_t mask) override;
    // Hands the bytes to the bus and waits until they have left.
    DriverStatus Write(DriverHandle handle, std::span<const std::uint8_t> bytes,
                       std::uint32_t& written) override;
    // Hands the bytes to the bus and returns; a failure shows at the next call.
    DriverStatus WritePiece(DriverHandle handle, std::span<const std::uint8_t> bytes, std::uint32_t& written,
                            bool last) override;
    // Learns, by kind, how long after the send's last piece the answer is in the chip, and from
    // the second answer of a kind on asks for it then rather than keeping a read pending.
    void ExpectAnswer(DriverHandle handle, std::uint32_t kind) override;
    // The bytes in the host-side queue: no USB transfer is made.
    DriverStatus QueueStatus(DriverHandle handle, std::uint32_t& rx_bytes) override;
    bool WaitForBytes(DriverHandle handle, std::uint32_t ms) override;
    // Waits for the requested count up to the read time-out; answers Ok with fewer bytes when the
    // time-out ran out first.
    DriverStatus Read(DriverHandle handle, std::span<std::uint8_t> buffer,
                      std::uint32_t& read) override;
    DriverStatus Reset(DriverHandle handle) override;
    DriverStatus Close(DriverHandle handle) override;
    DriverStatus DeviceInfo(DriverHandle handle, std::string& description,
                            std::string& serial) override;
    // The line's speed as the chip was set and the latency timer; the device's own times are
    // not known to a bridge.
    ExchangeTiming Timing(DriverHandle handle) override;

    // Maps a libusb result (0 or a negative LIBUSB_ERROR_*) to a driver status.
    static DriverStatus FromLibusb(int error);
    // Maps a negative result of libftdi's ftdi_usb_open_dev to a driver status.
    static DriverStatus FromFtdiOpen(int result);

protected:
    std::optional<std::string> WatchDeviceChanges(bool watch) override;

private:
    struct Listed;
    struct Open;
    using List = std::vector<std::shared_ptr<Listed>>;

    // Takes a fresh list of the attached FTDI bridges; no lock held.
    static DriverStatus Enumerate(List& list);
    std::shared_ptr<Listed> ListedAt(std::uint32_t index);
    // Opens the bridge now plugged at `port_path`, from a fresh list.
    DriverStatus OpenAtPort(std::string_view port_path, DriverHandle& handle);
    DriverStatus OpenListed(const Listed& device, DriverHandle& handle);
    std::shared_ptr<Open> Find(DriverHandle handle);

    std::optional<int> baud_rate_;
    int latency_ms_;
    std::mutex mutex_;  // guards listed_, open_ and next_handle_ only; never held across USB I/O
    List listed_;
    std::unordered_map<DriverHandle, std::shared_ptr<Open>> open_;
    DriverHandle next_handle_ = 1;
    std::mutex monitor_mutex_;
    std::unique_ptr<UdevMonitor> monitor_;  // while a device-change listener is set
};

}  // namespace ff

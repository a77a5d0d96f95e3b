#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "drivers/ftdi/udev_monitor.h"
#include "link/driver.h"

namespace ff {

// Real FTDI bridges through libftdi1 over libusb. Descriptions and serial numbers are the USB
// product and serial strings; devices are listed in libusb's enumeration order.
class FtdiDriver final : public Driver {
public:
    // `baud_rate`: set the line speed on open; without it the chip keeps its settings.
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
    DriverStatus Write(DriverHandle handle, std::span<const std::uint8_t> bytes,
                       std::uint32_t& written) override;
    DriverStatus QueueStatus(DriverHandle handle, std::uint32_t& rx_bytes) override;
    DriverStatus Read(DriverHandle handle, std::span<std::uint8_t> buffer,
                      std::uint32_t& read) override;
    DriverStatus Reset(DriverHandle handle) override;
    DriverStatus Close(DriverHandle handle) override;
    DriverStatus DeviceInfo(DriverHandle handle, std::string& description,
                            std::string& serial) override;

protected:
    std::optional<std::string> WatchDeviceChanges(bool watch) override;

private:
    struct Listed;
    struct Open;

    DriverStatus Enumerate();
    DriverStatus ReadStrings(const Listed& device, std::string* description, std::string* serial);
    DriverStatus OpenListed(const Listed& device, DriverHandle& handle);
    std::shared_ptr<Open> Find(DriverHandle handle);

    std::optional<int> baud_rate_;
    std::mutex mutex_;  // guards listed_, open_ and next_handle_; I/O on an open device runs
                        // outside it (the link serialises calls per device)
    std::vector<Listed> listed_;
    std::map<DriverHandle, std::shared_ptr<Open>> open_;
    DriverHandle next_handle_ = 1;
    std::unique_ptr<UdevMonitor> monitor_;  // while a device-change listener is set
};

}  // namespace ff

#include "drivers/ftdi/ftdi_driver.h"

#include <ftdi.h>
#include <libusb.h>

#include <array>

#include "drivers/ftdi/rx_buffer.h"

namespace ff {
namespace {

constexpr std::uint16_t kFtdiVendor = 0x0403;
constexpr std::array<std::uint16_t, 5> kFtdiProducts = {0x6001, 0x6010, 0x6011, 0x6014, 0x6015};

// The chip holds back a short answer until its latency timer runs out (16 ms by default). Every
// block write waits for a 14-byte answer, so the default would more than double a write's time.
constexpr unsigned char kLatencyMs = 1;
// A queue poll must not block: it waits at most this long for the chip's next packet.
constexpr int kPollTimeoutMs = 2;

DriverStatus FromLibusb(int error) {
    switch (error) {
        case LIBUSB_SUCCESS: return DriverStatus::Ok;
        case LIBUSB_ERROR_ACCESS: return DriverStatus::PermissionDenied;
        case LIBUSB_ERROR_NO_DEVICE:
        case LIBUSB_ERROR_NOT_FOUND: return DriverStatus::DeviceNotFound;
        case LIBUSB_ERROR_BUSY: return DriverStatus::DeviceBusy;
        case LIBUSB_ERROR_NO_MEM: return DriverStatus::InsufficientResources;
        default: return DriverStatus::IoError;
    }
}

// One libusb context for listing devices, made on first use. A machine without any USB bus
// cannot make one; it simply has no devices.
libusb_context* EnumerationContext() {
    static libusb_context* context = [] {
        libusb_context* c = nullptr;
        return libusb_init(&c) == LIBUSB_SUCCESS ? c : nullptr;
    }();
    return context;
}

std::string StringDescriptor(libusb_device_handle* h, std::uint8_t index, int& error) {
    if (index == 0) return {};
    unsigned char text[128] = {};
    const int n = libusb_get_string_descriptor_ascii(h, index, text, sizeof text);
    if (n < 0) {
        error = n;
        return {};
    }
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

// "BUS-PORT.PORT...", as the kernel names USB devices in sysfs.
std::string PortPathOf(libusb_device* device) {
    std::array<std::uint8_t, 8> ports{};
    const int depth = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    std::string path = std::to_string(libusb_get_bus_number(device));
    if (depth <= 0) return path + "-0";
    for (int i = 0; i < depth; ++i) {
        path += i == 0 ? '-' : '.';
        path += std::to_string(ports[static_cast<std::size_t>(i)]);
    }
    return path;
}

}  // namespace

struct FtdiDriver::Listed {
    libusb_device* device = nullptr;  // holds a reference
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
};

struct FtdiDriver::Open {
    ftdi_context* ftdi = nullptr;
    RxBuffer rx;
    int read_timeout_ms = 500;
    std::uint8_t product_index = 0;
    std::uint8_t serial_index = 0;

    ~Open() {
        if (ftdi != nullptr) {
            ftdi_usb_close(ftdi);
            ftdi_free(ftdi);
        }
    }
};

FtdiDriver::FtdiDriver(std::optional<int> baud_rate) : baud_rate_(baud_rate) {}

FtdiDriver::~FtdiDriver() {
    monitor_.reset();
    open_.clear();
    for (Listed& l : listed_) libusb_unref_device(l.device);
}

DriverStatus FtdiDriver::Enumerate() {
    for (Listed& l : listed_) libusb_unref_device(l.device);
    listed_.clear();
    libusb_context* usb = EnumerationContext();
    if (usb == nullptr) return DriverStatus::Ok;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(usb, &list);
    if (n < 0) return FromLibusb(static_cast<int>(n));
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(list[i], &desc) != LIBUSB_SUCCESS) continue;
        if (desc.idVendor != kFtdiVendor) continue;
        if (std::find(kFtdiProducts.begin(), kFtdiProducts.end(), desc.idProduct) ==
            kFtdiProducts.end()) {
            continue;
        }
        listed_.push_back({libusb_ref_device(list[i]), libusb_get_bus_number(list[i]),
                           libusb_get_device_address(list[i])});
    }
    libusb_free_device_list(list, 1);
    return DriverStatus::Ok;
}

DriverStatus FtdiDriver::CountDevices(std::uint32_t& count) {
    std::lock_guard lock(mutex_);
    const DriverStatus status = Enumerate();
    count = static_cast<std::uint32_t>(listed_.size());
    return status;
}

DriverStatus FtdiDriver::ReadStrings(const Listed& device, std::string* description,
                                     std::string* serial) {
    libusb_device_descriptor desc{};
    int error = libusb_get_device_descriptor(device.device, &desc);
    if (error != LIBUSB_SUCCESS) return FromLibusb(error);
    libusb_device_handle* h = nullptr;
    error = libusb_open(device.device, &h);
    if (error != LIBUSB_SUCCESS) return FromLibusb(error);
    if (description) *description = StringDescriptor(h, desc.iProduct, error);
    if (serial) *serial = StringDescriptor(h, desc.iSerialNumber, error);
    libusb_close(h);
    return FromLibusb(error);
}

DriverStatus FtdiDriver::Description(std::uint32_t index, std::string& description) {
    std::lock_guard lock(mutex_);
    if (index >= listed_.size()) return DriverStatus::DeviceNotFound;
    return ReadStrings(listed_[index], &description, nullptr);
}

DriverStatus FtdiDriver::SerialNumber(std::uint32_t index, std::string& serial) {
    std::lock_guard lock(mutex_);
    if (index >= listed_.size()) return DriverStatus::DeviceNotFound;
    return ReadStrings(listed_[index], nullptr, &serial);
}

DriverStatus FtdiDriver::PortPath(std::uint32_t index, std::string& path) {
    std::lock_guard lock(mutex_);
    if (index >= listed_.size()) return DriverStatus::DeviceNotFound;
    path = PortPathOf(listed_[index].device);
    return DriverStatus::Ok;
}

DriverStatus FtdiDriver::OpenListed(const Listed& device, DriverHandle& handle) {
    // libftdi reports any failure to open as one code; asking libusb first tells a missing
    // permission (the udev rule is not installed) from other failures.
    libusb_device_handle* probe = nullptr;
    const int error = libusb_open(device.device, &probe);
    if (error != LIBUSB_SUCCESS) return FromLibusb(error);
    libusb_device_descriptor desc{};
    libusb_get_device_descriptor(device.device, &desc);
    libusb_close(probe);

    auto open = std::make_shared<Open>();
    open->ftdi = ftdi_new();
    if (open->ftdi == nullptr) return DriverStatus::InsufficientResources;
    if (ftdi_usb_open_bus_addr(open->ftdi, device.bus, device.address) < 0) {
        ftdi_free(open->ftdi);
        open->ftdi = nullptr;
        return DriverStatus::DeviceNotOpened;
    }
    ftdi_set_latency_timer(open->ftdi, kLatencyMs);
    if (baud_rate_ && ftdi_set_baudrate(open->ftdi, *baud_rate_) < 0) {
        return DriverStatus::InvalidParameter;
    }
    open->product_index = desc.iProduct;
    open->serial_index = desc.iSerialNumber;
    handle = next_handle_++;
    open_[handle] = std::move(open);
    return DriverStatus::Ok;
}

DriverStatus FtdiDriver::OpenByIndex(std::uint32_t index, DriverHandle& handle) {
    std::lock_guard lock(mutex_);
    if (listed_.empty()) Enumerate();
    if (index >= listed_.size()) return DriverStatus::DeviceNotFound;
    return OpenListed(listed_[index], handle);
}

DriverStatus FtdiDriver::OpenBySerial(std::string_view serial, DriverHandle& handle) {
    std::lock_guard lock(mutex_);
    if (const DriverStatus s = Enumerate(); s != DriverStatus::Ok) return s;
    DriverStatus last = DriverStatus::DeviceNotFound;
    for (const Listed& device : listed_) {
        std::string text;
        const DriverStatus s = ReadStrings(device, nullptr, &text);
        if (s != DriverStatus::Ok) {
            last = s;  // a device we may not open could be the one asked for
            continue;
        }
        if (text == serial) return OpenListed(device, handle);
    }
    return last;
}

DriverStatus FtdiDriver::OpenByPortPath(std::string_view path, DriverHandle& handle) {
    std::lock_guard lock(mutex_);
    if (const DriverStatus s = Enumerate(); s != DriverStatus::Ok) return s;
    for (const Listed& device : listed_) {
        if (PortPathOf(device.device) == path) return OpenListed(device, handle);
    }
    return DriverStatus::DeviceNotFound;
}

std::optional<std::string> FtdiDriver::WatchDeviceChanges(bool watch) {
    if (!watch) {
        monitor_.reset();
        return std::nullopt;
    }
    if (monitor_) return std::nullopt;
    auto monitor = std::make_unique<UdevMonitor>([this] { NotifyDeviceChange(); });
    std::string error;
    if (!monitor->Start(error)) return error;
    monitor_ = std::move(monitor);
    return std::nullopt;
}

std::shared_ptr<FtdiDriver::Open> FtdiDriver::Find(DriverHandle handle) {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(handle);
    return it == open_.end() ? nullptr : it->second;
}

DriverStatus FtdiDriver::SetTimeouts(DriverHandle handle, std::uint32_t read_ms,
                                     std::uint32_t write_ms) {
    const auto open = Find(handle);
    if (!open) return DriverStatus::InvalidHandle;
    open->read_timeout_ms = static_cast<int>(read_ms);
    open->ftdi->usb_read_timeout = static_cast<int>(read_ms);
    open->ftdi->usb_write_timeout = static_cast<int>(write_ms);
    return DriverStatus::Ok;
}

DriverStatus FtdiDriver::Purge(DriverHandle handle, std::uint32_t mask) {
    const auto open = Find(handle);
    if (!open) return DriverStatus::InvalidHandle;
    int result = 0;
    if ((mask & kPurgeRx) && (mask & kPurgeTx)) {
        result = ftdi_tcioflush(open->ftdi);
    } else if (mask & kPurgeRx) {
        result = ftdi_tciflush(open->ftdi);
    } else if (mask & kPurgeTx) {
        result = ftdi_tcoflush(open->ftdi);
    }
    if (mask & kPurgeRx) open->rx.Clear();
    return result < 0 ? DriverStatus::IoError : DriverStatus::Ok;
}

DriverStatus FtdiDriver::Write(DriverHandle handle, std::span<const std::uint8_t> bytes,
                               std::uint32_t& written) {
    written = 0;
    const auto open = Find(handle);
    if (!open) return DriverStatus::InvalidHandle;
    const int n = ftdi_write_data(open->ftdi, bytes.data(), static_cast<int>(bytes.size()));
    if (n < 0) return DriverStatus::IoError;
    written = static_cast<std::uint32_t>(n);
    return DriverStatus::Ok;
}

DriverStatus FtdiDriver::QueueStatus(DriverHandle handle, std::uint32_t& rx_bytes) {
    const auto open = Find(handle);
    if (!open) return DriverStatus::InvalidHandle;
    std::array<std::uint8_t, 4096> chunk{};
    open->ftdi->usb_read_timeout = kPollTimeoutMs;
    const int n = ftdi_read_data(open->ftdi, chunk.data(), static_cast<int>(chunk.size()));
    open->ftdi->usb_read_timeout = open->read_timeout_ms;
    if (n < 0) return DriverStatus::IoError;
    open->rx.Append(std::span(chunk.data(), static_cast<std::size_t>(n)));
    rx_bytes = static_cast<std::uint32_t>(open->rx.Size());
    return DriverStatus::Ok;
}

DriverStatus FtdiDriver::Read(DriverHandle handle, std::span<std::uint8_t> buffer,
                              std::uint32_t& read) {
    read = 0;
    const auto open = Find(handle);
    if (!open) return DriverStatus::InvalidHandle;
    std::size_t got = open->rx.Take(buffer);
    if (got < buffer.size()) {
        // More asked than buffered: wait for the rest up to the read time-out.
        const int n = ftdi_read_data(open->ftdi, buffer.data() + got,
                                     static_cast<int>(buffer.size() - got));
        if (n < 0) return DriverStatus::IoError;
        got += static_cast<std::size_t>(n);
    }
    read = static_cast<std::uint32_t>(got);
    return DriverStatus::Ok;
}

DriverStatus FtdiDriver::Reset(DriverHandle handle) {
    const auto open = Find(handle);
    if (!open) return DriverStatus::InvalidHandle;
    open->rx.Clear();
    return ftdi_usb_reset(open->ftdi) < 0 ? DriverStatus::IoError : DriverStatus::Ok;
}

DriverStatus FtdiDriver::Close(DriverHandle handle) {
    std::lock_guard lock(mutex_);
    return open_.erase(handle) ? DriverStatus::Ok : DriverStatus::InvalidHandle;
}

DriverStatus FtdiDriver::DeviceInfo(DriverHandle handle, std::string& description,
                                    std::string& serial) {
    const auto open = Find(handle);
    if (!open) return DriverStatus::InvalidHandle;
    int error = LIBUSB_SUCCESS;
    description = StringDescriptor(open->ftdi->usb_dev, open->product_index, error);
    serial = StringDescriptor(open->ftdi->usb_dev, open->serial_index, error);
    return FromLibusb(error);
}

}  // namespace ff

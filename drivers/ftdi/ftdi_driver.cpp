#include "drivers/ftdi/ftdi_driver.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "drivers/ftdi/rx_buffer.h"

namespace ff {
namespace {

constexpr std::uint16_t kFtdiVendor = 0x0403;
constexpr std::array<std::uint16_t, 5> kFtdiProducts = {0x6001, 0x6010, 0x6011, 0x6014, 0x6015};

// A queue poll must not block: it waits at most this long for the chip's next packet.
constexpr int kPollTimeoutMs = 2;
// Bulk IN transfers ask for this much; a multiple of both packet sizes (64 and 512).
constexpr int kReadChunk = 4096;

// The latency timer to set: the chip holds back a short answer until it runs out, and every
// block write waits for a 14-byte answer, so the chip's default of 16 ms would more than double
// a write's time.
int LatencyFromEnvironment() {
    if (const char* text = std::getenv(kFtdiLatencyVariable); text != nullptr && *text != '\0') {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (*end == '\0' && value >= 1 && value <= 255) return static_cast<int>(value);
    }
    return kFtdiLatencyMs;
}

// A line speed from the environment; none when unset. A value that is no baud rate is refused
// by the open, like a bad `ftdi:BAUD`.
std::optional<int> BaudFromEnvironment() {
    const char* text = std::getenv(kFtdiBaudVariable);
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value <= 0 || value > 12'000'000) return -1;
    return static_cast<int>(value);
}

// How long a port that fails transfers with an I/O or pipe error may take before the host
// reports it unplugged, and how often to ask meanwhile.
constexpr auto kUnplugSettleTime = std::chrono::milliseconds(250);
constexpr auto kUnplugProbeEvery = std::chrono::milliseconds(10);

// One libusb context for listing devices, made on first use. A machine without any USB bus
// cannot make one; it simply has no devices.
libusb_context* EnumerationContext() {
    static libusb_context* context = [] {
        libusb_context* c = nullptr;
        return libusb_init(&c) == LIBUSB_SUCCESS ? c : nullptr;
    }();
    return context;
}

int StringDescriptor(libusb_device_handle* h, std::uint8_t index, std::string& text) {
    text.clear();
    if (index == 0) return LIBUSB_SUCCESS;
    unsigned char bytes[128] = {};
    const int n = libusb_get_string_descriptor_ascii(h, index, bytes, sizeof bytes);
    if (n < 0) return n;
    text.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
    return LIBUSB_SUCCESS;
}

// "BUS-PORT.PORT...", as the kernel names USB devices in sysfs.
std::string PortPathOf(libusb_device* device) {
    std::array<std::uint8_t, 8> ports{};
    const int depth = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    std::string path = std::to_string(libusb_get_bus_number(device));
    if (depth <= 0) return path + "-0";
    for (int i = 0; i < depth; ++i) {
        path.push_back(i == 0 ? '-' : '.');
        path.append(std::to_string(ports[static_cast<std::size_t>(i)]));
    }
    return path;
}

}  // namespace

struct FtdiDriver::Listed {
    libusb_device* device = nullptr;  // holds a reference
    std::string port_path;
    explicit Listed(libusb_device* d) : device(libusb_ref_device(d)), port_path(PortPathOf(d)) {}
    ~Listed() { libusb_unref_device(device); }
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;
};

struct FtdiDriver::Open {
    // Held for every USB call on this bridge and for the close, so that a close never frees
    // libusb's handle under a transfer of another thread; guards everything below.
    std::mutex io;
    ftdi_context* ftdi = nullptr;
    RxBuffer rx;
    int read_timeout_ms = 500;
    int write_timeout_ms = 500;
    std::uint8_t product_index = 0;
    std::uint8_t serial_index = 0;
    bool gone = false;  // the device was unplugged

    // Closes through libftdi: releasing the interface binds the kernel driver again.
    int CloseUsb() {
        if (ftdi == nullptr) return 0;
        const int result = ftdi_usb_close(ftdi);
        ftdi_free(ftdi);
        ftdi = nullptr;
        return result;
    }
    ~Open() { CloseUsb(); }

    // Tells a failed call on a device that has gone from other failures. An unplug may first
    // show as I/O or pipe errors before the host reports the device gone: those are asked
    // about again for a short while.
    DriverStatus Failure(int error = LIBUSB_ERROR_IO) {
        if (error == LIBUSB_ERROR_NO_DEVICE) gone = true;
        if (gone) return DriverStatus::DeviceNotFound;
        if (error != LIBUSB_ERROR_IO && error != LIBUSB_ERROR_PIPE && error != LIBUSB_ERROR_OTHER) {
            return FromLibusb(error);
        }
        const auto until = std::chrono::steady_clock::now() + kUnplugSettleTime;
        while (true) {
            unsigned char latency = 0;
            const int probe = libusb_control_transfer(
                ftdi->usb_dev, 0xC0 /* vendor request, device, in */,
                0x0A /* get latency timer */, 0, static_cast<std::uint16_t>(ftdi->index), &latency, 1, 100);
            if (probe == LIBUSB_ERROR_NO_DEVICE) {
                gone = true;
                return DriverStatus::DeviceNotFound;
            }
            if (probe >= 0 || std::chrono::steady_clock::now() >= until) return FromLibusb(error);
            std::this_thread::sleep_for(kUnplugProbeEvery);
        }
    }

    // One bulk IN transfer: the payload of every packet (after its two status bytes) is kept,
    // even when the transfer timed out part way.
    DriverStatus ReadChunk(int timeout_ms) {
        if (gone) return DriverStatus::DeviceNotFound;
        std::array<std::uint8_t, kReadChunk> chunk{};
        int actual = 0;
        const int result = libusb_bulk_transfer(ftdi->usb_dev, static_cast<unsigned char>(ftdi->out_ep),
                                                chunk.data(), kReadChunk, &actual,
                                                static_cast<unsigned int>(std::max(timeout_ms, 1)));
        const int packet = ftdi->max_packet_size > 2 ? static_cast<int>(ftdi->max_packet_size) : 64;
        for (int at = 0; at < actual; at += packet) {
            const int end = std::min(actual, at + packet);
            if (end - at > 2) {
                rx.Append(std::span(chunk.data() + at + 2, static_cast<std::size_t>(end - at - 2)));
            }
        }
        if (result == LIBUSB_SUCCESS || result == LIBUSB_ERROR_TIMEOUT) return DriverStatus::Ok;
        return Failure(result);
    }
};

FtdiDriver::FtdiDriver(std::optional<int> baud_rate)
    : baud_rate_(baud_rate ? baud_rate : BaudFromEnvironment()), latency_ms_(LatencyFromEnvironment()) {}

FtdiDriver::~FtdiDriver() {
    {
        std::lock_guard lock(monitor_mutex_);
        monitor_.reset();
    }
    std::lock_guard lock(mutex_);
    open_.clear();
    listed_.clear();
}

DriverStatus FtdiDriver::FromLibusb(int error) {
    switch (error) {
        case LIBUSB_SUCCESS: return DriverStatus::Ok;
        case LIBUSB_ERROR_ACCESS: return DriverStatus::PermissionDenied;
        case LIBUSB_ERROR_NO_DEVICE:
        case LIBUSB_ERROR_NOT_FOUND: return DriverStatus::DeviceNotFound;
        case LIBUSB_ERROR_BUSY: return DriverStatus::DeviceBusy;
        case LIBUSB_ERROR_NO_MEM: return DriverStatus::InsufficientResources;
        case LIBUSB_ERROR_INVALID_PARAM: return DriverStatus::InvalidParameter;
        case LIBUSB_ERROR_NOT_SUPPORTED: return DriverStatus::OtherError;
        default: return DriverStatus::IoError;  // IO, TIMEOUT, PIPE, OVERFLOW, INTERRUPTED, OTHER
    }
}

DriverStatus FtdiDriver::FromFtdiOpen(int result) {
    // The results of ftdi_usb_open_dev (libftdi1 1.5).
    switch (result) {
        case 0: return DriverStatus::Ok;
        case -3:   // cannot set the configuration: the kernel driver or another program has it
        case -5: return DriverStatus::DeviceBusy;  // cannot claim the interface
        case -8: return DriverStatus::PermissionDenied;
        case -4: return DriverStatus::DeviceNotOpened;  // libusb_open failed
        default: return DriverStatus::IoError;  // reset, baud rate or descriptor reads failed
    }
}

DriverStatus FtdiDriver::Enumerate(List& list) {
    list.clear();
    libusb_context* usb = EnumerationContext();
    if (usb == nullptr) return DriverStatus::Ok;
    libusb_device** devices = nullptr;
    const ssize_t n = libusb_get_device_list(usb, &devices);
    if (n < 0) return FromLibusb(static_cast<int>(n));
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(devices[i], &desc) != LIBUSB_SUCCESS) continue;
        if (desc.idVendor != kFtdiVendor) continue;
        if (std::find(kFtdiProducts.begin(), kFtdiProducts.end(), desc.idProduct) ==
            kFtdiProducts.end()) {
            continue;
        }
        list.push_back(std::make_shared<Listed>(devices[i]));
    }
    libusb_free_device_list(devices, 1);
    return DriverStatus::Ok;
}

std::shared_ptr<FtdiDriver::Listed> FtdiDriver::ListedAt(std::uint32_t index) {
    std::lock_guard lock(mutex_);
    return index < listed_.size() ? listed_[index] : nullptr;
}

DriverStatus FtdiDriver::CountDevices(std::uint32_t& count) {
    List list;
    const DriverStatus status = Enumerate(list);
    count = static_cast<std::uint32_t>(list.size());
    std::lock_guard lock(mutex_);
    listed_ = std::move(list);
    return status;
}

namespace {

// Reads strings with the device merely opened: nothing is claimed, no driver unbound.
DriverStatus ReadStrings(libusb_device* device, std::string* description, std::string* serial) {
    libusb_device_descriptor desc{};
    int error = libusb_get_device_descriptor(device, &desc);
    if (error != LIBUSB_SUCCESS) return FtdiDriver::FromLibusb(error);
    libusb_device_handle* h = nullptr;
    error = libusb_open(device, &h);
    if (error != LIBUSB_SUCCESS) return FtdiDriver::FromLibusb(error);
    if (description != nullptr) error = StringDescriptor(h, desc.iProduct, *description);
    if (error == LIBUSB_SUCCESS && serial != nullptr) error = StringDescriptor(h, desc.iSerialNumber, *serial);
    libusb_close(h);
    return FtdiDriver::FromLibusb(error);
}

}  // namespace

DriverStatus FtdiDriver::Description(std::uint32_t index, std::string& description) {
    const auto device = ListedAt(index);
    if (!device) return DriverStatus::DeviceNotFound;
    return ReadStrings(device->device, &description, nullptr);
}

DriverStatus FtdiDriver::SerialNumber(std::uint32_t index, std::string& serial) {
    const auto device = ListedAt(index);
    if (!device) return DriverStatus::DeviceNotFound;
    return ReadStrings(device->device, nullptr, &serial);
}

DriverStatus FtdiDriver::PortPath(std::uint32_t index, std::string& path) {
    const auto device = ListedAt(index);
    if (!device) return DriverStatus::DeviceNotFound;
    path = device->port_path;
    return DriverStatus::Ok;
}

namespace {

// libftdi closes without releasing the interface when its open fails after the claim (a reset
// or the baud rate failing), so the kernel's serial driver stays unbound and the bridge's tty
// is gone until a replug: bind it again.
void BindKernelDriverAgain(libusb_device* device, int interface) {
    libusb_device_handle* h = nullptr;
    if (libusb_open(device, &h) != LIBUSB_SUCCESS) return;
    if (libusb_kernel_driver_active(h, interface) == 0) libusb_attach_kernel_driver(h, interface);
    libusb_close(h);
}

}  // namespace

DriverStatus FtdiDriver::OpenListed(const Listed& device, DriverHandle& handle) {
    if (baud_rate_ && *baud_rate_ <= 0) return DriverStatus::InvalidParameter;
    // libftdi reports a failed libusb_open as one code; asking libusb first tells a missing
    // permission (the udev rule is not installed) or an unplug from other failures.
    libusb_device_descriptor desc{};
    int error = libusb_get_device_descriptor(device.device, &desc);
    if (error != LIBUSB_SUCCESS) return FromLibusb(error);
    libusb_device_handle* probe = nullptr;
    error = libusb_open(device.device, &probe);
    if (error != LIBUSB_SUCCESS) return FromLibusb(error);
    const bool kernel_driver_was_bound = libusb_kernel_driver_active(probe, 0) == 1;
    libusb_close(probe);

    auto open = std::make_shared<Open>();
    open->ftdi = ftdi_new();
    if (open->ftdi == nullptr) return DriverStatus::InsufficientResources;
    // libftdi makes a libusb context of its own, which opening a listed device never uses.
    if (open->ftdi->usb_ctx != nullptr) libusb_exit(open->ftdi->usb_ctx);
    open->ftdi->usb_ctx = nullptr;
    // Unbind the kernel's serial driver only from this device, and bind it again on close.
    open->ftdi->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    if (ftdi_set_interface(open->ftdi, INTERFACE_A) < 0) return DriverStatus::OtherError;
    const int opened = ftdi_usb_open_dev(open->ftdi, device.device);
    if (opened < 0) {
        // ftdi_usb_open_dev has closed the device again; libftdi's handle is gone.
        const int interface = open->ftdi->interface;
        ftdi_free(open->ftdi);
        open->ftdi = nullptr;
        // Unplugged on the way?
        libusb_device_handle* again = nullptr;
        if (libusb_open(device.device, &again) == LIBUSB_ERROR_NO_DEVICE) return DriverStatus::DeviceNotFound;
        if (again != nullptr) libusb_close(again);
        if (kernel_driver_was_bound) BindKernelDriverAgain(device.device, interface);
        return FromFtdiOpen(opened);
    }
    // From here a failure closes through libftdi (the Open's destructor), which releases the
    // interface and so binds the kernel driver again.
    if (ftdi_set_latency_timer(open->ftdi, static_cast<unsigned char>(latency_ms_)) < 0) {
        return open->Failure();
    }
    if (baud_rate_ && ftdi_set_baudrate(open->ftdi, *baud_rate_) < 0) {
        return open->gone || open->Failure() == DriverStatus::DeviceNotFound ? DriverStatus::DeviceNotFound
                                                                             : DriverStatus::InvalidParameter;
    }
    open->product_index = desc.iProduct;
    open->serial_index = desc.iSerialNumber;
    open->ftdi->usb_read_timeout = open->read_timeout_ms;
    open->ftdi->usb_write_timeout = open->write_timeout_ms;
    std::lock_guard lock(mutex_);
    handle = next_handle_++;
    open_[handle] = std::move(open);
    return DriverStatus::Ok;
}

DriverStatus FtdiDriver::OpenAtPort(std::string_view port_path, DriverHandle& handle) {
    List list;
    if (const DriverStatus s = Enumerate(list); s != DriverStatus::Ok) return s;
    for (const auto& device : list) {
        if (device->port_path == port_path) return OpenListed(*device, handle);
    }
    return DriverStatus::DeviceNotFound;
}

DriverStatus FtdiDriver::OpenByIndex(std::uint32_t index, DriverHandle& handle) {
    bool empty = false;
    {
        std::lock_guard lock(mutex_);
        empty = listed_.empty();
    }
    if (empty) {
        List list;
        if (const DriverStatus s = Enumerate(list); s != DriverStatus::Ok) return s;
        std::lock_guard lock(mutex_);
        listed_ = std::move(list);
    }
    const auto device = ListedAt(index);
    if (!device) return DriverStatus::DeviceNotFound;
    // The listed device may be a plug that has since gone: a bridge plugged in again at the same
    // port is the device the index meant, found in a fresh list.
    const DriverStatus status = OpenListed(*device, handle);
    if (status != DriverStatus::DeviceNotFound) return status;
    return OpenAtPort(device->port_path, handle);
}

DriverStatus FtdiDriver::OpenBySerial(std::string_view serial, DriverHandle& handle) {
    // A list of its own: the indexes of the last CountDevices stay as they were.
    List list;
    if (const DriverStatus s = Enumerate(list); s != DriverStatus::Ok) return s;
    DriverStatus last = DriverStatus::DeviceNotFound;
    for (const auto& device : list) {
        std::string text;
        const DriverStatus s = ReadStrings(device->device, nullptr, &text);
        if (s != DriverStatus::Ok) {
            last = s;  // a device we may not open could be the one asked for
            continue;
        }
        if (text == serial) return OpenListed(*device, handle);
    }
    return last;
}

DriverStatus FtdiDriver::OpenByPortPath(std::string_view path, DriverHandle& handle) {
    return OpenAtPort(path, handle);
}

std::optional<std::string> FtdiDriver::WatchDeviceChanges(bool watch) {
    std::lock_guard lock(monitor_mutex_);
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
    std::lock_guard io(open->io);
    if (open->ftdi == nullptr) return DriverStatus::InvalidHandle;
    if (open->gone) return DriverStatus::DeviceNotFound;
    open->read_timeout_ms = static_cast<int>(std::min<std::uint32_t>(read_ms, 3'600'000));
    open->write_timeout_ms = static_cast<int>(std::min<std::uint32_t>(write_ms, 3'600'000));
    open->ftdi->usb_read_timeout = open->read_timeout_ms;
    open->ftdi->usb_write_timeout = open->write_timeout_ms;
    return DriverStatus::Ok;
}

DriverStatus FtdiDriver::Purge(DriverHandle handle, std::uint32_t mask) {
    const auto open = Find(handle);
    if (!open) return DriverStatus::InvalidHandle;
    std::lock_guard io(open->io);
    if (open->ftdi == nullptr) return DriverStatus::InvalidHandle;
    if (open->gone) return DriverStatus::DeviceNotFound;
    if ((mask & ~(kPurgeRx | kPurgeTx)) != 0) return DriverStatus::InvalidParameter;
    int result = 0;
    if ((mask & kPurgeRx) && (mask & kPurgeTx)) {
        result = ftdi_tcioflush(open->ftdi);
    } else if (mask & kPurgeRx) {
        result = ftdi_tciflush(open->ftdi);
    } else if (mask & kPurgeTx) {
        result = ftdi_tcoflush(open->ftdi);
    }
    if (mask & kPurgeRx) open->rx.Clear();
    return result < 0 ? open->Failure() : DriverStatus::Ok;
}

DriverStatus FtdiDriver::Write(DriverHandle handle, std::span<const std::uint8_t> bytes,
                               std::uint32_t& written) {
    written = 0;
    const auto open = Find(handle);
    if (!open) return DriverStatus::InvalidHandle;
    std::lock_guard io(open->io);
    if (open->ftdi == nullptr) return DriverStatus::InvalidHandle;
    if (open->gone) return DriverStatus::DeviceNotFound;
    // libusb directly rather than ftdi_write_data, which turns every failure into -1: an unplug
    // must read as "gone".
    const int chunk = std::max(64, static_cast<int>(open->ftdi->writebuffer_chunksize));
    while (written < bytes.size()) {
        const int n = static_cast<int>(std::min<std::size_t>(bytes.size() - written, static_cast<std::size_t>(chunk)));
        int actual = 0;
        const int result = libusb_bulk_transfer(
            open->ftdi->usb_dev, static_cast<unsigned char>(open->ftdi->in_ep),
            const_cast<unsigned char*>(bytes.data() + written), n, &actual,
            static_cast<unsigned int>(std::max(open->write_timeout_ms, 1)));
        written += static_cast<std::uint32_t>(std::max(actual, 0));
        if (result != LIBUSB_SUCCESS) return open->Failure(result);
    }
    return DriverStatus::Ok;
}

DriverStatus FtdiDriver::QueueStatus(DriverHandle handle, std::uint32_t& rx_bytes) {
    rx_bytes = 0;
    const auto open = Find(handle);
    if (!open) return DriverStatus::InvalidHandle;
    std::lock_guard io(open->io);
    if (open->ftdi == nullptr) return DriverStatus::InvalidHandle;
    if (open->rx.Size() == 0) {
        if (const DriverStatus s = open->ReadChunk(kPollTimeoutMs); s != DriverStatus::Ok) return s;
    }
    rx_bytes = static_cast<std::uint32_t>(open->rx.Size());
    return DriverStatus::Ok;
}

DriverStatus FtdiDriver::Read(DriverHandle handle, std::span<std::uint8_t> buffer,
                              std::uint32_t& read) {
    read = 0;
    const auto open = Find(handle);
    if (!open) return DriverStatus::InvalidHandle;
    std::lock_guard io(open->io);
    if (open->ftdi == nullptr) return DriverStatus::InvalidHandle;
    using Steady = std::chrono::steady_clock;
    const auto deadline = Steady::now() + std::chrono::milliseconds(open->read_timeout_ms);
    std::size_t got = open->rx.Take(buffer);
    while (got < buffer.size()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
        if (left <= 0) break;
        const DriverStatus s = open->ReadChunk(static_cast<int>(left));
        got += open->rx.Take(buffer.subspan(got));
        if (s != DriverStatus::Ok) {
            read = static_cast<std::uint32_t>(got);
            return s;
        }
    }
    read = static_cast<std::uint32_t>(got);
    return DriverStatus::Ok;
}

DriverStatus FtdiDriver::Reset(DriverHandle handle) {
    const auto open = Find(handle);
    if (!open) return DriverStatus::InvalidHandle;
    std::lock_guard io(open->io);
    if (open->ftdi == nullptr) return DriverStatus::InvalidHandle;
    if (open->gone) return DriverStatus::DeviceNotFound;
    open->rx.Clear();
    return ftdi_usb_reset(open->ftdi) < 0 ? open->Failure() : DriverStatus::Ok;
}

DriverStatus FtdiDriver::Close(DriverHandle handle) {
    std::shared_ptr<Open> open;
    {
        std::lock_guard lock(mutex_);
        const auto it = open_.find(handle);
        if (it == open_.end()) return DriverStatus::InvalidHandle;
        open = std::move(it->second);
        open_.erase(it);
    }
    // Waits for a call of another thread on this bridge to end.
    std::lock_guard io(open->io);
    const bool gone = open->gone;
    // A device that has gone cannot be released; its handle is freed all the same.
    const int result = open->CloseUsb();
    return result < 0 && !gone ? DriverStatus::IoError : DriverStatus::Ok;
}

DriverStatus FtdiDriver::DeviceInfo(DriverHandle handle, std::string& description,
                                    std::string& serial) {
    const auto open = Find(handle);
    if (!open) return DriverStatus::InvalidHandle;
    std::lock_guard io(open->io);
    if (open->ftdi == nullptr) return DriverStatus::InvalidHandle;
    if (open->gone) return DriverStatus::DeviceNotFound;
    int error = StringDescriptor(open->ftdi->usb_dev, open->product_index, description);
    if (error == LIBUSB_SUCCESS) error = StringDescriptor(open->ftdi->usb_dev, open->serial_index, serial);
    return error == LIBUSB_SUCCESS ? DriverStatus::Ok : open->Failure(error);
}

}  // namespace ff

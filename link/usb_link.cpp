#include "link/usb_link.h"

#include <algorithm>
#include <cstring>

namespace ff {

void UsbLink::ChooseDevice(DeviceChoice choice) {
    std::lock_guard lock(mutex_);
    choice_ = std::move(choice);
}

bool UsbLink::OpenDevice() {
    std::unique_lock lock(mutex_);
    if (handle_ != kNoHandle) return true;
    DriverHandle handle = kNoHandle;
    const DriverStatus opened = choice_.port     ? driver_.OpenByPortPath(*choice_.port, handle)
                                : choice_.serial ? driver_.OpenBySerial(*choice_.serial, handle)
                                                 : driver_.OpenByIndex(choice_.index, handle);
    last_open_status_ = opened;
    if (opened != DriverStatus::Ok) return false;
    handle_ = handle;
    last_open_status_ = driver_.SetTimeouts(handle_, kDriverTimeoutMs, kDriverTimeoutMs);
    if (last_open_status_ == DriverStatus::Ok) return true;
    lock.unlock();
    CloseDevice();
    return false;
}

DriverStatus UsbLink::LastOpenStatus() const {
    std::lock_guard lock(mutex_);
    return last_open_status_;
}

void UsbLink::CloseDevice() {
    std::lock_guard lock(mutex_);
    if (handle_ == kNoHandle) return;
    driver_.Reset(handle_);
    driver_.Close(handle_);
    handle_ = kNoHandle;
}

bool UsbLink::IsOpen() const {
    std::lock_guard lock(mutex_);
    return handle_ != kNoHandle;
}

bool UsbLink::SendPacket(const std::uint8_t* bytes, std::uint32_t count) {
    if (clock_.Cancelled()) return false;
    {
        std::lock_guard lock(mutex_);
        driver_.Purge(handle_, kPurgeRx | kPurgeTx);
    }
    for (std::uint32_t sent = 0; sent < count;) {
        const std::uint32_t chunk = std::min<std::uint32_t>(kMaxChunk, count - sent);
        std::uint32_t written = 0;
        DriverStatus status;
        {
            std::lock_guard lock(mutex_);
            status = driver_.Write(handle_, {bytes + sent, chunk}, written);
        }
        if (status != DriverStatus::Ok || written != chunk || clock_.Cancelled()) return false;
        sent += chunk;
        if (sent < count) clock_.SleepMs(kChunkPauseMs);
    }
    return true;
}

int UsbLink::ReceiveReply(std::uint8_t* buffer, std::uint32_t capacity, int timeout_ms) {
    const std::uint32_t start = clock_.TickMs();
    std::memset(buffer, 0, capacity);
    const auto timeout = static_cast<std::uint32_t>(std::max(timeout_ms, 0));
    // Short waits poll without pause; a 1 s wait pauses 1 ms between polls.
    const std::uint32_t pause = timeout / 1000;

    while (clock_.TickMs() - start <= timeout) {
        if (clock_.Cancelled()) return -1;
        {
            std::lock_guard lock(mutex_);
            if (handle_ == kNoHandle) return -1;
            std::uint32_t queued = 0;
            driver_.QueueStatus(handle_, queued);
            if (queued != 0) {
                // Take what is queued now, right after the first bytes arrived.
                queued = 0;
                driver_.QueueStatus(handle_, queued);
                if (queued == 0 || queued > capacity) return -1;
                std::uint32_t read = 0;
                if (driver_.Read(handle_, {buffer, queued}, read) != DriverStatus::Ok) return -1;
                return read > 0 ? static_cast<int>(read) : -1;
            }
        }
        clock_.SleepMs(pause);
    }
    return -1;
}

DriverStatus UsbLink::DeviceInfo(std::string& description, std::string& serial) {
    std::lock_guard lock(mutex_);
    if (handle_ == kNoHandle) return DriverStatus::DeviceNotOpened;
    return driver_.DeviceInfo(handle_, description, serial);
}

}  // namespace ff

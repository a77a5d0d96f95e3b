#include "sim/sim_bus.h"

#include <cstdio>
#include <fstream>

namespace ff::sim {

SimBus::~SimBus() {
    {
        std::lock_guard lock(schedule_mutex_);
        stopping_ = true;
    }
    schedule_cv_.notify_all();
    if (schedule_.joinable()) schedule_.join();
    std::vector<std::thread> replugs;
    {
        std::lock_guard lock(schedule_mutex_);
        replugs.swap(replugs_);
    }
    for (std::thread& t : replugs) t.join();
    if (!transcript_path_.empty()) WriteTranscript(transcript_path_);
}

Device& SimBus::AddDevice(DeviceConfig config) {
    std::lock_guard lock(mutex_);
    if (config.port.empty()) config.port = "1-" + std::to_string(devices_.size() + 1);
    devices_.push_back(std::make_unique<Device>(std::move(config)));
    return *devices_.back();
}

std::size_t SimBus::DeviceCount() const {
    std::lock_guard lock(mutex_);
    return devices_.size();
}

void SimBus::Plug(std::size_t i) { SetPlugged(i, true); }
void SimBus::Unplug(std::size_t i) { SetPlugged(i, false); }

void SimBus::SetPlugged(std::size_t i, bool plugged) {
    {
        std::lock_guard lock(mutex_);
        Device& d = *devices_.at(i);
        if (d.config().plugged == plugged) return;
        d.config().plugged = plugged;
        if (plugged) {
            d.OnPlugged(clock_.TickUs());
        } else {
            d.Note(clock_.TickUs(), "unplugged");
        }
    }
    NotifyDeviceChange();
}

bool SimBus::WaitOrStop(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(schedule_mutex_);
    return !schedule_cv_.wait_until(lock, until, [this] { return stopping_; });
}

void SimBus::Replug(std::size_t i, std::uint32_t down_ms) {
    SetPlugged(i, false);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(down_ms);
    std::lock_guard lock(schedule_mutex_);
    if (stopping_) return;
    replugs_.emplace_back([this, i, until] {
        if (WaitOrStop(until)) SetPlugged(i, true);
    });
}

void SimBus::StartSchedule(std::vector<PlugEvent> events) {
    schedule_ = std::thread([this, events = std::move(events)] {
        const auto start = std::chrono::steady_clock::now();
        for (const PlugEvent& e : events) {
            if (!WaitOrStop(start + std::chrono::milliseconds(e.after_ms))) return;
            switch (e.action) {
                case PlugEvent::Action::Plug: SetPlugged(e.device, true); break;
                case PlugEvent::Action::Unplug: SetPlugged(e.device, false); break;
                case PlugEvent::Action::Replug: Replug(e.device, e.down_ms); break;
            }
        }
    });
}

bool SimBus::WriteTranscript(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    std::ofstream out(path, std::ios::trunc);
    for (const auto& d : devices_) {
        for (const TranscriptEntry& e : d->transcript()) {
            out << e.tick << ' ' << d->config().serial << ' ' << e.direction;
            for (std::uint8_t b : e.bytes) {
                char hex[4];
                std::snprintf(hex, sizeof hex, " %02X", b);
                out << hex;
            }
            if (!e.note.empty()) out << (e.bytes.empty() ? " " : "  # ") << e.note;
            out << '\n';
        }
    }
    return static_cast<bool>(out);
}

DriverStatus SimBus::CountDevices(std::uint32_t& count) {
    std::lock_guard lock(mutex_);
    listed_.clear();
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        if (devices_[i]->config().plugged) listed_.push_back(i);
    }
    count = static_cast<std::uint32_t>(listed_.size());
    return DriverStatus::Ok;
}

DriverStatus SimBus::Description(std::uint32_t index, std::string& description) {
    std::lock_guard lock(mutex_);
    if (index >= listed_.size()) return DriverStatus::DeviceNotFound;
    Device& d = *devices_[listed_[index]];
    if (!d.config().plugged) return DriverStatus::DeviceNotFound;
    // Like a real bridge that this user may not open: its strings cannot be read either.
    if (d.config().open_error == DriverStatus::PermissionDenied) return DriverStatus::PermissionDenied;
    if (d.TakeDescriptionFailure()) return DriverStatus::IoError;
    description = d.config().description;
    return DriverStatus::Ok;
}

DriverStatus SimBus::SerialNumber(std::uint32_t index, std::string& serial) {
    std::lock_guard lock(mutex_);
    if (index >= listed_.size() || !devices_[listed_[index]]->config().plugged) {
        return DriverStatus::DeviceNotFound;
    }
    if (devices_[listed_[index]]->config().open_error == DriverStatus::PermissionDenied) {
        return DriverStatus::PermissionDenied;
    }
    serial = devices_[listed_[index]]->config().serial;
    return DriverStatus::Ok;
}

DriverStatus SimBus::PortPath(std::uint32_t index, std::string& path) {
    std::lock_guard lock(mutex_);
    if (index >= listed_.size() || !devices_[listed_[index]]->config().plugged) {
        return DriverStatus::DeviceNotFound;
    }
    path = devices_[listed_[index]]->config().port;
    return DriverStatus::Ok;
}

DriverStatus SimBus::Open(std::size_t device, DriverHandle& handle) {
    Device& d = *devices_[device];
    if (d.config().open_error != DriverStatus::Ok) return d.config().open_error;
    for (const auto& [h, dev] : handles_) {
        if (dev == device) return DriverStatus::DeviceBusy;
    }
    handle = next_handle_++;
    handles_[handle] = device;
    d.Note(clock_.TickUs(), "opened");
    return DriverStatus::Ok;
}

DriverStatus SimBus::OpenByIndex(std::uint32_t index, DriverHandle& handle) {
    std::lock_guard lock(mutex_);
    // Like the real driver, opening by index looks at the devices attached now.
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        if (devices_[i]->config().plugged && n++ == index) return Open(i, handle);
    }
    return DriverStatus::DeviceNotFound;
}

DriverStatus SimBus::OpenBySerial(std::string_view serial, DriverHandle& handle) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        if (devices_[i]->config().plugged && devices_[i]->config().serial == serial) {
            return Open(i, handle);
        }
    }
    return DriverStatus::DeviceNotFound;
}

DriverStatus SimBus::OpenByPortPath(std::string_view path, DriverHandle& handle) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        if (devices_[i]->config().plugged && devices_[i]->config().port == path) return Open(i, handle);
    }
    return DriverStatus::DeviceNotFound;
}

Device* SimBus::Attached(DriverHandle handle) {
    const auto it = handles_.find(handle);
    if (it == handles_.end()) return nullptr;
    Device* d = devices_[it->second].get();
    return d->config().plugged ? d : nullptr;
}

DriverStatus SimBus::SetTimeouts(DriverHandle handle, std::uint32_t, std::uint32_t) {
    std::lock_guard lock(mutex_);
    return Attached(handle) ? DriverStatus::Ok : DriverStatus::IoError;
}

DriverStatus SimBus::Purge(DriverHandle handle, std::uint32_t mask) {
    std::lock_guard lock(mutex_);
    Device* d = Attached(handle);
    if (d == nullptr) return DriverStatus::IoError;
    d->Purge(mask);
    return DriverStatus::Ok;
}

DriverStatus SimBus::Write(DriverHandle handle, std::span<const std::uint8_t> bytes,
                           std::uint32_t& written) {
    written = 0;
    bool unplugged = false;
    {
        std::lock_guard lock(mutex_);
        Device* d = Attached(handle);
        if (d == nullptr) return DriverStatus::IoError;
        if (!d->Receive(bytes, clock_.TickUs())) return DriverStatus::IoError;
        written = static_cast<std::uint32_t>(bytes.size());
        if (d->TakeUnplugRequest()) {
            d->config().plugged = false;
            unplugged = true;
        }
    }
    if (unplugged) NotifyDeviceChange();
    return DriverStatus::Ok;
}

DriverStatus SimBus::QueueStatus(DriverHandle handle, std::uint32_t& rx_bytes) {
    std::lock_guard lock(mutex_);
    Device* d = Attached(handle);
    if (d == nullptr) return DriverStatus::IoError;
    rx_bytes = d->Queued(clock_.TickUs());
    return DriverStatus::Ok;
}

bool SimBus::WaitForBytes(DriverHandle handle, std::uint32_t ms) {
    const std::uint64_t now = clock_.TickUs();
    std::uint64_t until = now + std::uint64_t{ms} * 1000;
    {
        std::lock_guard lock(mutex_);
        if (const Device* d = Attached(handle)) {
            // Bytes come only as the answer the device already holds back; without one, nothing
            // comes within the wait.
            if (const auto ready = d->ReadyAt()) {
                if (*ready <= now) return true;
                until = std::min(until, *ready);
            }
        }
    }
    clock_.SleepUs(until - now);
    return true;
}

DriverStatus SimBus::Read(DriverHandle handle, std::span<std::uint8_t> buffer,
                          std::uint32_t& read) {
    std::lock_guard lock(mutex_);
    read = 0;
    Device* d = Attached(handle);
    if (d == nullptr) return DriverStatus::IoError;
    read = d->Take(buffer, clock_.TickUs());
    return DriverStatus::Ok;
}

DriverStatus SimBus::Reset(DriverHandle handle) {
    std::lock_guard lock(mutex_);
    Device* d = Attached(handle);
    if (d == nullptr) return DriverStatus::IoError;
    d->Purge(kPurgeRx | kPurgeTx);
    return DriverStatus::Ok;
}

DriverStatus SimBus::Close(DriverHandle handle) {
    std::optional<std::pair<std::size_t, std::uint32_t>> restart;  // device, down time
    {
        std::lock_guard lock(mutex_);
        const auto it = handles_.find(handle);
        if (it == handles_.end()) return DriverStatus::InvalidHandle;
        Device& d = *devices_[it->second];
        d.Note(clock_.TickUs(), "closed");
        if (d.config().plugged && d.WrittenSincePlugged() && d.config().after_write.restart_ms) {
            restart.emplace(it->second, *d.config().after_write.restart_ms);
        }
        handles_.erase(it);
    }
    // A written device restarts into its new firmware, as a real one does after programming.
    if (restart) Replug(restart->first, restart->second);
    return DriverStatus::Ok;
}

DriverStatus SimBus::DeviceInfo(DriverHandle handle, std::string& description,
                                std::string& serial) {
    std::lock_guard lock(mutex_);
    Device* d = Attached(handle);
    if (d == nullptr) return DriverStatus::IoError;
    description = d->config().description;
    serial = d->config().serial;
    return DriverStatus::Ok;
}

}  // namespace ff::sim

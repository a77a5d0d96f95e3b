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
    std::unique_lock lock(mutex_);
    if (config.port.empty()) config.port = "1-" + std::to_string(devices_.size() + 1);
    devices_.push_back(std::make_unique<Slot>(std::move(config)));
    devices_.back()->device.KeepTranscript(keep_transcripts_);
    return devices_.back()->device;
}

void SimBus::KeepTranscripts(bool keep) {
    std::unique_lock lock(mutex_);
    keep_transcripts_ = keep;
    for (const auto& slot : devices_) {
        std::lock_guard io(slot->io);
        slot->device.KeepTranscript(keep);
    }
}

std::size_t SimBus::DeviceCount() const {
    std::shared_lock lock(mutex_);
    return devices_.size();
}

void SimBus::Plug(std::size_t i) { SetPlugged(i, true); }
void SimBus::Unplug(std::size_t i) { SetPlugged(i, false); }

void SimBus::SetPlugged(std::size_t i, bool plugged) {
    {
        std::unique_lock lock(mutex_);
        Slot& slot = *devices_.at(i);
        std::lock_guard io(slot.io);
        Device& d = slot.device;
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
    std::shared_lock lock(mutex_);
    std::ofstream out(path, std::ios::trunc);
    for (const auto& slot : devices_) {
        std::lock_guard io(slot->io);
        const Device& d = slot->device;
        for (const TranscriptEntry& e : d.transcript()) {
            out << e.tick << ' ' << d.config().serial << ' ' << e.direction;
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
    std::unique_lock lock(mutex_);
    listed_.clear();
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        if (devices_[i]->device.config().plugged) listed_.push_back(i);
    }
    count = static_cast<std::uint32_t>(listed_.size());
    return DriverStatus::Ok;
}

DriverStatus SimBus::Description(std::uint32_t index, std::string& description) {
    std::shared_lock lock(mutex_);
    if (index >= listed_.size()) return DriverStatus::DeviceNotFound;
    Slot& slot = *devices_[listed_[index]];
    std::lock_guard io(slot.io);
    Device& d = slot.device;
    if (!d.config().plugged) return DriverStatus::DeviceNotFound;
    // Like a real bridge that this user may not open: its strings cannot be read either.
    if (d.config().open_error == DriverStatus::PermissionDenied) return DriverStatus::PermissionDenied;
    if (d.TakeDescriptionFailure()) return DriverStatus::IoError;
    description = d.config().description;
    return DriverStatus::Ok;
}

DriverStatus SimBus::SerialNumber(std::uint32_t index, std::string& serial) {
    std::shared_lock lock(mutex_);
    if (index >= listed_.size() || !devices_[listed_[index]]->device.config().plugged) {
        return DriverStatus::DeviceNotFound;
    }
    const DeviceConfig& config = devices_[listed_[index]]->device.config();
    if (config.open_error == DriverStatus::PermissionDenied) return DriverStatus::PermissionDenied;
    serial = config.serial;
    return DriverStatus::Ok;
}

DriverStatus SimBus::PortPath(std::uint32_t index, std::string& path) {
    std::shared_lock lock(mutex_);
    if (index >= listed_.size() || !devices_[listed_[index]]->device.config().plugged) {
        return DriverStatus::DeviceNotFound;
    }
    path = devices_[listed_[index]]->device.config().port;
    return DriverStatus::Ok;
}

DriverStatus SimBus::Open(std::size_t device, DriverHandle& handle) {
    Slot& slot = *devices_[device];
    std::lock_guard io(slot.io);
    Device& d = slot.device;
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
    std::unique_lock lock(mutex_);
    // Like the real driver, opening by index looks at the devices attached now.
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        if (devices_[i]->device.config().plugged && n++ == index) return Open(i, handle);
    }
    return DriverStatus::DeviceNotFound;
}

DriverStatus SimBus::OpenBySerial(std::string_view serial, DriverHandle& handle) {
    std::unique_lock lock(mutex_);
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        if (devices_[i]->device.config().plugged && devices_[i]->device.config().serial == serial) {
            return Open(i, handle);
        }
    }
    return DriverStatus::DeviceNotFound;
}

DriverStatus SimBus::OpenByPortPath(std::string_view path, DriverHandle& handle) {
    std::unique_lock lock(mutex_);
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        if (devices_[i]->device.config().plugged && devices_[i]->device.config().port == path) return Open(i, handle);
    }
    return DriverStatus::DeviceNotFound;
}

SimBus::Slot* SimBus::Attached(DriverHandle handle) {
    const auto it = handles_.find(handle);
    if (it == handles_.end()) return nullptr;
    Slot* slot = devices_[it->second].get();
    return slot->device.config().plugged ? slot : nullptr;
}

template <typename Fn>
DriverStatus SimBus::WithAttached(DriverHandle handle, Fn&& fn) {
    std::shared_lock lock(mutex_);
    Slot* slot = Attached(handle);
    if (slot == nullptr) return DriverStatus::IoError;
    std::lock_guard io(slot->io);
    fn(slot->device);
    return DriverStatus::Ok;
}

DriverStatus SimBus::SetTimeouts(DriverHandle handle, std::uint32_t, std::uint32_t) {
    return WithAttached(handle, [](Device&) {});
}

DriverStatus SimBus::Purge(DriverHandle handle, std::uint32_t mask) {
    return WithAttached(handle, [&](Device& d) { d.Purge(mask); });
}

DriverStatus SimBus::Write(DriverHandle handle, std::span<const std::uint8_t> bytes,
                           std::uint32_t& written) {
    written = 0;
    bool received = false;
    bool unplug = false;
    const DriverStatus status = WithAttached(handle, [&](Device& d) {
        received = d.Receive(bytes, clock_.TickUs());
        unplug = received && d.TakeUnplugRequest();
    });
    if (status != DriverStatus::Ok || !received) return DriverStatus::IoError;
    written = static_cast<std::uint32_t>(bytes.size());
    if (unplug) {
        {
            std::unique_lock lock(mutex_);
            const auto it = handles_.find(handle);
            if (it != handles_.end()) devices_[it->second]->device.config().plugged = false;
        }
        NotifyDeviceChange();
    }
    return DriverStatus::Ok;
}

DriverStatus SimBus::QueueStatus(DriverHandle handle, std::uint32_t& rx_bytes) {
    rx_bytes = 0;
    return WithAttached(handle, [&](Device& d) { rx_bytes = d.Queued(clock_.TickUs()); });
}

bool SimBus::WaitForBytes(DriverHandle handle, std::uint32_t ms) {
    const std::uint64_t now = clock_.TickUs();
    std::uint64_t until = now + std::uint64_t{ms} * 1000;
    bool ready_now = false;
    // Bytes come only as the answer the device already holds back; without one, nothing comes
    // within the wait.
    WithAttached(handle, [&](Device& d) {
        if (const auto ready = d.ReadyAt()) {
            ready_now = *ready <= now;
            until = std::min(until, *ready);
        }
    });
    if (!ready_now) clock_.SleepUs(until - now);
    return true;
}

DriverStatus SimBus::Read(DriverHandle handle, std::span<std::uint8_t> buffer,
                          std::uint32_t& read) {
    read = 0;
    return WithAttached(handle, [&](Device& d) { read = d.Take(buffer, clock_.TickUs()); });
}

DriverStatus SimBus::Reset(DriverHandle handle) {
    return WithAttached(handle, [](Device& d) { d.Purge(kPurgeRx | kPurgeTx); });
}

DriverStatus SimBus::Close(DriverHandle handle) {
    std::optional<std::pair<std::size_t, std::uint32_t>> restart;  // device, down time
    {
        std::unique_lock lock(mutex_);
        const auto it = handles_.find(handle);
        if (it == handles_.end()) return DriverStatus::InvalidHandle;
        Slot& slot = *devices_[it->second];
        std::lock_guard io(slot.io);
        Device& d = slot.device;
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
    return WithAttached(handle, [&](Device& d) {
        description = d.config().description;
        serial = d.config().serial;
    });
}

}  // namespace ff::sim

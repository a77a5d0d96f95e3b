#include "sim/sim_bus.h"

#include <cstdio>
#include <fstream>
#include <system_error>

namespace ff::sim {

SimBus::~SimBus() {
    {
        std::lock_guard lock(schedule_mutex_);
        stopping_ = true;
    }
    schedule_cv_.notify_all();
    if (schedule_.joinable()) schedule_.join();
    std::list<Replugging> replugs;
    {
        std::lock_guard lock(schedule_mutex_);
        replugs.swap(replugs_);
    }
    for (Replugging& r : replugs) r.thread.join();
    if (!transcript_path_.empty()) WriteTranscript(transcript_path_);
}

Device& SimBus::AddDevice(DeviceConfig config) {
    std::unique_lock lock(mutex_);
    // The first device gets "1-1", the second "1-2", counting devices that are not plugged in as
    // well.
    if (config.port.empty()) config.port = "1-" + std::to_string(devices_.size() + 1);
    // Each slot has its own allocation, so the returned reference stays valid when devices_ grows.
    devices_.push_back(std::make_unique<Slot>(std::move(config)));
    devices_.back()->device.KeepTranscript(keep_transcripts_);
    return devices_.back()->device;
}

// Applies to the devices already present and, through the stored flag, to those added later.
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

// Asking for the state the device is already in does nothing: no note and no notification.
void SimBus::SetPlugged(std::size_t i, bool plugged) {
    {
        std::unique_lock lock(mutex_);
        Slot& slot = *devices_.at(i);
        std::lock_guard io(slot.io);
        Device& d = slot.device;
        if (d.config().plugged == plugged) return;
        if (plugged) {
            d.config().plugged = true;
            d.OnPlugged(clock_.TickUs());
        } else {
            DetachLocked(i);
            d.Note(clock_.TickUs(), "unplugged");
        }
    }
    // Sent after both locks are released, so that whatever it sets off can call the bus again.
    NotifyDeviceChange();
}

// The caller holds mutex_ exclusively. Handles are marked, not erased: calls through them fail
// from now on, yet Close still finds them. Plugging the device in again does not revive them.
void SimBus::DetachLocked(std::size_t i) {
    devices_[i]->device.config().plugged = false;
    for (auto& [h, open] : handles_) {
        if (open.device == i) open.attached = false;
    }
}

// True when the time was reached, false when the bus is stopping. A time already past returns at
// once, and a wake-up for a loader start just resumes the wait.
bool SimBus::WaitOrStop(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(schedule_mutex_);
    return !schedule_cv_.wait_until(lock, until, [this] { return stopping_; });
}

// Waits for start number n of device i, counting from 0. Starts are kept in a list, so one that
// happened before this call is not missed; nullopt means the bus is stopping.
std::optional<std::chrono::steady_clock::time_point> SimBus::WaitForLoaderStart(std::size_t i,
                                                                               std::size_t n) {
    std::unique_lock lock(schedule_mutex_);
    schedule_cv_.wait(lock, [&] { return stopping_ || loader_starts_[i].size() > n; });
    if (stopping_) return std::nullopt;
    return loader_starts_[i][n];
}

void SimBus::Replug(std::size_t i, std::uint32_t down_ms) {
    SetPlugged(i, false);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(down_ms);
    std::list<Replugging> finished;
    bool no_thread = false;
    {
        std::lock_guard lock(schedule_mutex_);
        if (stopping_) return;
        // The replugs that are over give back their threads now, so that a bus replugging its
        // devices for days holds only those still waiting.
        for (auto it = replugs_.begin(); it != replugs_.end();) {
            const auto next = std::next(it);
            if (it->done) finished.splice(finished.end(), replugs_, it);
            it = next;
        }
        replugs_.emplace_back();
        const auto self = std::prev(replugs_.end());
        try {
            self->thread = std::thread([this, i, until, self] {
                if (WaitOrStop(until)) SetPlugged(i, true);
                std::lock_guard done(schedule_mutex_);
                self->done = true;
            });
        } catch (const std::system_error&) {
            replugs_.erase(self);
            no_thread = true;
        }
    }
    for (Replugging& r : finished) r.thread.join();
    // No thread to wait on: the device comes back at once rather than never.
    if (no_thread) SetPlugged(i, true);
}

void SimBus::StartSchedule(std::vector<PlugEvent> events) {
    schedule_ = std::thread([this, events = std::move(events)] {
        const auto start = std::chrono::steady_clock::now();
        std::map<std::size_t, std::size_t> loader_starts_taken;
        // Events run strictly in list order. With after_ms 500 and then 200, both from the start,
        // the second runs right after the first at 500 ms, because its time has already passed.
        for (const PlugEvent& e : events) {
            auto from = start;
            if (e.from == PlugEvent::From::LoaderStart) {
                // Each event of this kind uses up one start of its device: the first waits for
                // start 0, the next for start 1.
                const auto started = WaitForLoaderStart(e.device, loader_starts_taken[e.device]++);
                if (!started) return;
                from = *started;
            }
            if (!WaitOrStop(from + std::chrono::milliseconds(e.after_ms))) return;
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
    // Entries are grouped by device, not merged by time.
    for (const auto& slot : devices_) {
        std::lock_guard io(slot->io);
        const Device& d = slot->device;
        for (const TranscriptEntry& e : d.transcript()) {
            out << e.tick << ' ' << d.config().serial << ' ' << e.direction;
            for (std::uint8_t b : e.bytes) {
                // A space, two hex digits and the ending zero fill the four characters exactly.
                char hex[4];
                std::snprintf(hex, sizeof hex, " %02X", b);
                out << hex;
            }
            // After bytes the note is set off by "#"; an entry without bytes has the note in their
            // place.
            if (!e.note.empty()) out << (e.bytes.empty() ? " " : "  # ") << e.note;
            out << '\n';
        }
    }
    return static_cast<bool>(out);
}

DriverStatus SimBus::CountDevices(std::uint32_t& count) {
    std::unique_lock lock(mutex_);
    // Takes a snapshot that later index calls refer to. With the second of three devices
    // unplugged, listed_ is {0, 2}, so index 1 means the third device.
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
    // The device may have been unplugged since it was listed.
    if (!d.config().plugged) return DriverStatus::DeviceNotFound;
    // Like a real bridge that this user may not open: its strings cannot be read either.
    if (d.config().open_error == DriverStatus::PermissionDenied) return DriverStatus::PermissionDenied;
    // Uses up one of the configured failures, which changes the device; the shared lock on the bus
    // is not enough for that, hence the io lock above.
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

// Unlike the description and serial number, the port path can be read even when opening is denied.
DriverStatus SimBus::PortPath(std::uint32_t index, std::string& path) {
    std::shared_lock lock(mutex_);
    if (index >= listed_.size() || !devices_[listed_[index]]->device.config().plugged) {
        return DriverStatus::DeviceNotFound;
    }
    path = devices_[listed_[index]]->device.config().port;
    return DriverStatus::Ok;
}

// The caller holds mutex_ exclusively, as handles_ is changed here. The configured error comes
// first, then the check for another user.
DriverStatus SimBus::Open(std::size_t device, DriverHandle& handle) {
    Slot& slot = *devices_[device];
    std::lock_guard io(slot.io);
    Device& d = slot.device;
    if (d.config().open_error != DriverStatus::Ok) return d.config().open_error;
    for (const auto& [h, open] : handles_) {
        // A handle left over from before an unplug does not count, so the device can be opened
        // again before the old handle is closed.
        if (open.device == device && open.attached) return DriverStatus::DeviceBusy;
    }
    handle = next_handle_++;
    handles_[handle] = OpenHandle{device};
    d.Note(clock_.TickUs(), "opened");
    return DriverStatus::Ok;
}

DriverStatus SimBus::OpenByIndex(std::uint32_t index, DriverHandle& handle) {
    std::unique_lock lock(mutex_);
    // Like the real driver, opening by index looks at the devices attached now.
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        // n moves on only for plugged devices, because && skips the second test for the others.
        if (devices_[i]->device.config().plugged && n++ == index) return Open(i, handle);
    }
    return DriverStatus::DeviceNotFound;
}

DriverStatus SimBus::OpenBySerial(std::string_view serial, DriverHandle& handle) {
    std::unique_lock lock(mutex_);
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        // If several plugged devices share a serial number, the one added first is opened.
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
    if (it == handles_.end() || !it->second.attached) return nullptr;
    return devices_[it->second.device].get();
}

// Holds the bus lock shared, so different devices can be used at the same time, while io lets one
// call at a time reach the same device. An unknown or detached handle gives IoError and fn does
// not run. fn must not take mutex_ itself, which is why Write puts off the unplugging.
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
    bool loader_started = false;
    const DriverStatus status = WithAttached(handle, [&](Device& d) {
        const std::uint32_t loader_starts = d.LoaderStarts();
        received = d.Receive(bytes, clock_.TickUs());
        unplug = received && d.TakeUnplugRequest();
        // Comparing the counter before and after shows whether these very bytes started the
        // loader.
        loader_started = d.LoaderStarts() != loader_starts;
    });
    if (status != DriverStatus::Ok || !received) return DriverStatus::IoError;
    written = static_cast<std::uint32_t>(bytes.size());
    if (loader_started) NoteLoaderStart(handle);
    // The bytes still count as written; it is the next call on the handle that fails. The handle
    // is looked up again because the lock was released in between and another thread may have
    // closed it.
    if (unplug) {
        {
            std::unique_lock lock(mutex_);
            const auto it = handles_.find(handle);
            if (it != handles_.end()) DetachLocked(it->second.device);
        }
        NotifyDeviceChange();
    }
    return DriverStatus::Ok;
}

void SimBus::NoteLoaderStart(DriverHandle handle) {
    // Taken before waiting for any lock, so that scheduled delays count from the start itself.
    const auto now = std::chrono::steady_clock::now();
    std::size_t device = 0;
    {
        std::shared_lock lock(mutex_);
        const auto it = handles_.find(handle);
        if (it == handles_.end()) return;
        device = it->second.device;
    }
    {
        std::lock_guard lock(schedule_mutex_);
        loader_starts_[device].push_back(now);
    }
    schedule_cv_.notify_all();
}

DriverStatus SimBus::QueueStatus(DriverHandle handle, std::uint32_t& rx_bytes) {
    rx_bytes = 0;
    return WithAttached(handle, [&](Device& d) { rx_bytes = d.Queued(clock_.TickUs()); });
}

// Returns true whether or not bytes came, so the caller has to look at the queue. With ms 100 and
// an answer due in 30 ms it sleeps 30000 µs; with no answer pending, or a detached handle, it
// sleeps the full 100 ms.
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
    // Sleeps with no lock held, so other calls and unplugging go on. When the answer is already
    // due, `until` may lie before `now` and the unsigned difference would wrap, so the sleep is
    // skipped.
    if (!ready_now) clock_.SleepUs(until - now);
    return true;
}

DriverStatus SimBus::Read(DriverHandle handle, std::span<std::uint8_t> buffer,
                          std::uint32_t& read) {
    read = 0;
    return WithAttached(handle, [&](Device& d) { read = d.Take(buffer, clock_.TickUs()); });
}

// Clears both directions; the handle stays open and attached.
DriverStatus SimBus::Reset(DriverHandle handle) {
    return WithAttached(handle, [](Device& d) { d.Purge(kPurgeRx | kPurgeTx); });
}

DriverStatus SimBus::Close(DriverHandle handle) {
    std::optional<std::pair<std::size_t, std::uint32_t>> restart;  // device, down time
    {
        std::unique_lock lock(mutex_);
        const auto it = handles_.find(handle);
        // Only an unknown handle is an error here; a detached one closes normally.
        if (it == handles_.end()) return DriverStatus::InvalidHandle;
        const OpenHandle open = it->second;
        Slot& slot = *devices_[open.device];
        std::lock_guard io(slot.io);
        Device& d = slot.device;
        d.Note(clock_.TickUs(), "closed");
        // A detached handle does not restart the device: it has been unplugged since, and may be
        // in use again through a newer handle.
        if (open.attached && d.WrittenSincePlugged() && d.config().after_write.restart_ms) {
            restart.emplace(open.device, *d.config().after_write.restart_ms);
        }
        handles_.erase(it);
    }
    // A written device restarts into its new firmware, as a real one does after programming.
    if (restart) Replug(restart->first, restart->second);
    return DriverStatus::Ok;
}

DriverStatus SimBus::DeviceInfo(DriverHandle handle, std::string& description,
                                std::string& serial) {
    // Reads through the handle, so neither the listing nor the configured description failures
    // play a part.
    return WithAttached(handle, [&](Device& d) {
        description = d.config().description;
        serial = d.config().serial;
    });
}

ExchangeTiming SimBus::Timing(DriverHandle handle) {
    ExchangeTiming timing;
    WithAttached(handle, [&](Device& d) {
        const ff::sim::Timing& t = d.config().timing;
        timing.line = ExchangeTiming::Line{};
        timing.device = ExchangeTiming::DeviceTimes{t.reply_delay_ms, t.erase_ms, t.write_block_ms};
    });
    return timing;
}

}  // namespace ff::sim

#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "link/clock.h"
#include "link/driver.h"
#include "sim/sim_device.h"

namespace ff::sim {

struct PlugEvent {
    enum class Action { Plug, Unplug, Replug };
    // What `after_ms` counts from: the start of the schedule, or the device's next answered
    // loader start (the moment a technician is told to plug it in again). Each event of the
    // second kind takes its device's next loader start that no earlier such event took.
    enum class From { Start, LoaderStart };
    std::uint32_t after_ms = 0;
    From from = From::Start;
    std::size_t device = 0;
    Action action = Action::Plug;
    std::uint32_t down_ms = 500;  // a replug: how long the device stays away
};

// Simulated devices behind the driver interface. Each plug and unplug raises a device-change
// notification, as real hotplug does.
class SimBus final : public Driver {
public:
    explicit SimBus(Clock& clock) : clock_(clock) {}
    ~SimBus() override;

    // A device without a port path is put at the next free port of bus 1: "1-1", "1-2", ...
    Device& AddDevice(DeviceConfig config);
    std::size_t DeviceCount() const;
    // Direct access for tests and the transcript; only while no other thread uses the bus.
    Device& device(std::size_t i) { return devices_.at(i)->device; }

    void Plug(std::size_t i);
    void Unplug(std::size_t i);
    // Unplugs the device now and plugs it in again `down_ms` later, on a thread of the bus.
    void Replug(std::size_t i, std::uint32_t down_ms);
    // Plays plug events on a thread of its own, in real time.
    void StartSchedule(std::vector<PlugEvent> events);

    // Every device's transcript as text, one exchange a line.
    bool WriteTranscript(const std::filesystem::path& path) const;
    void WriteTranscriptOnExit(std::filesystem::path path) { transcript_path_ = std::move(path); }
    // Whether the devices, those on the bus and those added later, keep transcripts (they do
    // unless told otherwise).
    void KeepTranscripts(bool keep);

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
    // Sleeps until the device's answer is ready, or `ms`.
    bool WaitForBytes(DriverHandle handle, std::uint32_t ms) override;
    DriverStatus Read(DriverHandle handle, std::span<std::uint8_t> buffer,
                      std::uint32_t& read) override;
    DriverStatus Reset(DriverHandle handle) override;
    DriverStatus Close(DriverHandle handle) override;
    DriverStatus DeviceInfo(DriverHandle handle, std::string& description,
                            std::string& serial) override;
    // Bytes reach a simulated device as they are written, and it answers after its scenario's
    // times; its faults are not counted.
    ExchangeTiming Timing(DriverHandle handle) override;

private:
    // A device and the lock of its exchanges, so that devices in use at once do not wait for
    // each other.
    struct Slot {
        explicit Slot(DeviceConfig config) : device(std::move(config)) {}
        Device device;
        std::mutex io;  // guards the device's state; taken after mutex_
    };

    DriverStatus Open(std::size_t device, DriverHandle& handle);
    // The plugged device behind an open handle, or null; under mutex_, shared or not.
    Slot* Attached(DriverHandle handle);
    void SetPlugged(std::size_t i, bool plugged);
    // Tells the schedule that the device behind `handle` has just answered a loader start.
    void NoteLoaderStart(DriverHandle handle);
    // Marks the device unplugged and every handle open on it dead; under mutex_, held alone.
    void DetachLocked(std::size_t i);
    // Runs `fn` on the plugged device behind `handle`, under its lock; IoError without one.
    template <typename Fn>
    DriverStatus WithAttached(DriverHandle handle, Fn&& fn);

    Clock& clock_;
    // Guards the list of devices, whether each is plugged, the listing and the open handles:
    // shared by the exchanges, held alone by whatever changes them.
    mutable std::shared_mutex mutex_;
    std::vector<std::unique_ptr<Slot>> devices_;
    std::vector<std::size_t> listed_;             // devices of the last CountDevices, in order
    // An open handle and its device. A handle is bound to the device as it was plugged when
    // opened: once that device is unplugged the handle answers nothing but Close, even after the
    // device comes back, as a real driver's handle does.
    struct OpenHandle {
        std::size_t device = 0;
        bool attached = true;
    };
    std::unordered_map<DriverHandle, OpenHandle> handles_;
    DriverHandle next_handle_ = 1;
    std::filesystem::path transcript_path_;
    bool keep_transcripts_ = true;

    // Waits `ms` of real time; false when the bus is going away.
    bool WaitOrStop(std::chrono::steady_clock::time_point until);
    // When device `i` answered its loader start number `n` (from 0), once it has; nothing when
    // the bus goes away first.
    std::optional<std::chrono::steady_clock::time_point> WaitForLoaderStart(std::size_t i, std::size_t n);

    std::thread schedule_;
    // A replug's thread, and whether it has nothing left to do (then it is joined at the next
    // replug, or when the bus goes).
    struct Replugging {
        std::thread thread;
        bool done = false;  // guarded by schedule_mutex_
    };
    std::list<Replugging> replugs_;  // guarded by schedule_mutex_
    std::mutex schedule_mutex_;
    std::condition_variable schedule_cv_;
    bool stopping_ = false;  // guarded by schedule_mutex_
    // Device -> when each of its loader starts was answered; guarded by schedule_mutex_.
    std::map<std::size_t, std::vector<std::chrono::steady_clock::time_point>> loader_starts_;
};

}  // namespace ff::sim

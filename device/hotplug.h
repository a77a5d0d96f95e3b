#pragma once

#include <functional>
#include <string>
#include <thread>

struct udev;
struct udev_monitor;

namespace ff {

// Watches the kernel's USB device events through udev and reports each add, remove, bind or
// unbind as a device-change notification (event 7), on a thread of its own.
class HotplugMonitor {
public:
    explicit HotplugMonitor(std::function<void(int event)> on_change);
    ~HotplugMonitor();
    HotplugMonitor(const HotplugMonitor&) = delete;
    HotplugMonitor& operator=(const HotplugMonitor&) = delete;

    // False, with the reason, where udev cannot be watched (no udev in a container, say).
    bool Start(std::string& error);
    void Stop();

private:
    void Run();

    std::function<void(int)> on_change_;
    ::udev* udev_ = nullptr;
    ::udev_monitor* monitor_ = nullptr;
    int stop_fd_ = -1;
    std::thread thread_;
};

}  // namespace ff

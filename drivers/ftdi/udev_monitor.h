#pragma once

#include <functional>
#include <string>
#include <thread>

struct udev;
struct udev_monitor;

namespace ff {

// Watches the kernel's USB device events through udev and calls `on_change` for each add,
// remove, bind or unbind of a USB device (not of its interfaces), on a thread of its own.
class UdevMonitor {
public:
    explicit UdevMonitor(std::function<void()> on_change);
    ~UdevMonitor();
    UdevMonitor(const UdevMonitor&) = delete;
    UdevMonitor& operator=(const UdevMonitor&) = delete;

    // False, with the reason, where udev cannot be watched (no udev in a container, say).
    bool Start(std::string& error);
    void Stop();

private:
    void Run();

    std::function<void()> on_change_;
    ::udev* udev_ = nullptr;
    ::udev_monitor* monitor_ = nullptr;
    int stop_fd_ = -1;
    std::thread thread_;
};

}  // namespace ff

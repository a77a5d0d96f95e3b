#include "drivers/ftdi/udev_monitor.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace ff {

UdevMonitor::UdevMonitor(std::function<void()> on_change)
    : on_change_(std::move(on_change)) {}

UdevMonitor::~UdevMonitor() { Stop(); }

bool UdevMonitor::Start(std::string& error) {
    udev_ = udev_new();
    if (udev_ == nullptr) {
        error = "udev is not available";
        return false;
    }
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (monitor_ == nullptr || udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0) {
        error = "cannot watch udev events";
        Stop();
        return false;
    }
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        Stop();
        return false;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
}

void UdevMonitor::Stop() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (stop_fd_ >= 0) ::close(stop_fd_);
    stop_fd_ = -1;
    if (monitor_ != nullptr) udev_monitor_unref(monitor_);
    monitor_ = nullptr;
    if (udev_ != nullptr) udev_unref(udev_);
    udev_ = nullptr;
}

void UdevMonitor::Run() {
    // While events cannot be read, the listener is told once a second instead, so that the
    // program keeps looking as it would without udev.
    constexpr int kRetryMs = 1000;
    pollfd fds[2] = {{udev_monitor_get_fd(monitor_), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (true) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            pollfd stop = {stop_fd_, POLLIN, 0};
            if (::poll(&stop, 1, kRetryMs) > 0) return;
            on_change_();
            continue;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        udev_device* device = udev_monitor_receive_device(monitor_);
        if (device == nullptr) continue;
        // Only whole USB devices count (the filter passes no interfaces): the backend's own
        // unbinding and binding of the serial driver on an interface is no change of devices.
        const char* action = udev_device_get_action(device);
        const bool relevant = action != nullptr &&
                              (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0 ||
                               std::strcmp(action, "bind") == 0 || std::strcmp(action, "unbind") == 0);
        udev_device_unref(device);
        if (relevant) on_change_();
    }
}

}  // namespace ff

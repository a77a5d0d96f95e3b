#pragma once

#include <functional>
#include <string>
#include <vector>

#include "device/device_view.h"
#include "device/session_events.h"

namespace ff::testing_support {

// Keeps every log line and report, in order, and the devices they were about.
class RecordingReports : public SessionEvents {
public:
    std::vector<std::string> log;
    std::vector<std::string> errors;
    std::vector<std::string> messages;
    std::vector<DeviceKey> devices;  // of each line and report, in order

    void OnLogLine(const LogLineEvent& e) override {
        log.push_back(e.text);
        devices.push_back(e.device);
    }
    void OnReport(const ReportEvent& e) override {
        (e.is_error ? errors : messages).push_back(e.text);
        devices.push_back(e.device);
    }
};

class RecordingView : public DeviceView {
public:
    // A starting text that tells a view never shown a device from one shown empty strings.
    std::string serial = "(design)";
    std::string device_version = "(design)";
    std::string loader_version = "(design)";
    bool write_enabled = false;
    int message_line_cleared = 0;
    int clicks = 0;
    std::function<void()> on_click;

    void ShowDevice(const std::string& s, const std::string& d, const std::string& l) override {
        serial = s;
        device_version = d;
        loader_version = l;
    }
    void SetWriteEnabled(bool enabled) override { write_enabled = enabled; }
    void ClearMessageLine() override { ++message_line_cleared; }
    // Counted before the callback runs, so the callback sees its own click included.
    void ClickWrite() override {
        ++clicks;
        if (on_click) on_click();
    }
};

}  // namespace ff::testing_support

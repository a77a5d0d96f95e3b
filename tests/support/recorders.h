/*
 * Records what device code reports and shows, so that a test can compare it afterwards; the view
 * can also pass a click on to a test's own function.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "device/reports.h"

namespace ff::testing_support {

// Keeps every log line and report, in order.
class RecordingReports : public Reports {
public:
    std::vector<std::string> log;
    std::vector<std::string> errors;
    std::vector<std::string> messages;

    void AddLog(const std::string& line) override { log.push_back(line); }
    void ReportError(const std::string& text) override { errors.push_back(text); }
    // Messages flagged as errors join those from ReportError in one list, which keeps their order
    // but not which call they came by.
    void ReportMessage(const std::string& text, bool is_error) override {
        (is_error ? errors : messages).push_back(text);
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

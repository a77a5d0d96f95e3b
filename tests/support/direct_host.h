#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "device/reports.h"
#include "flash/write_firmware.h"

namespace ff::testing_support {

// Runs the worker's main-thread calls at once, one at a time, and keeps what they show.
class DirectHost : public WriteHost {
public:
    bool log_visible = true;
    std::vector<std::string> lines;        // as the log shows them
    std::vector<WorkerLine> worker_lines;  // as the job told them
    std::vector<int> progress;
    std::vector<std::string> errors;

    void RunOnMainThread(const std::function<void()>& fn) override {
        std::lock_guard lock(mutex_);
        fn();
    }
    bool IsLogVisible() override { return log_visible; }
    void AppendWorkerLine(const WorkerLine& line) override {
        worker_lines.push_back(line);
        lines.push_back(WorkerLineText(line));
    }
    void SetProgress(int percent) override { progress.push_back(percent); }
    void ReportError(const std::string& text) override { errors.push_back(text); }

    // The lines without their stamps.
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const auto& l : lines) texts.push_back(l.substr(l.find(") ") + 2));
        return texts;
    }

private:
    std::recursive_mutex mutex_;
};

class RecordingTones : public Tones {
public:
    std::vector<std::pair<std::uint32_t, std::uint32_t>> beeps;
    void Beep(std::uint32_t hz, std::uint32_t ms) override { beeps.emplace_back(hz, ms); }
};

}  // namespace ff::testing_support

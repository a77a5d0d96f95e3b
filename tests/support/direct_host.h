#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "flash/write_firmware.h"

namespace ff::testing_support {

// Runs the worker's main-thread calls at once, one at a time, and keeps what they show.
class DirectHost : public WriteHost {
public:
    std::vector<std::string> lines;        // as the log shows them
    std::vector<WorkerLine> worker_lines;  // as the job told them
    std::vector<int> progress;

    void RunOnMainThread(const std::function<void()>& fn) override {
        std::lock_guard lock(mutex_);
        fn();
    }
    void AppendWorkerLine(const WorkerLine& line) override {
        worker_lines.push_back(line);
        lines.push_back(WorkerLineText(line));
    }
    void SetProgress(int percent) override { progress.push_back(percent); }

    // How many lines of `kind` the job told.
    std::size_t Count(WorkerLineKind kind) const {
        return static_cast<std::size_t>(
            std::count_if(worker_lines.begin(), worker_lines.end(), [&](const WorkerLine& l) { return l.kind == kind; }));
    }

    // The lines without their stamps.
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        // Cuts after the first ") " only, so "(1) a (b) c" gives "a (b) c". Each line must carry a
        // stamp ending that way.
        for (const auto& l : lines) texts.push_back(l.substr(l.find(") ") + 2));
        return texts;
    }

private:
    // Recursive, so that a function being run may call RunOnMainThread again without deadlock.
    std::recursive_mutex mutex_;
};

class RecordingTones : public Tones {
public:
    std::vector<std::pair<std::uint32_t, std::uint32_t>> beeps;
    void Beep(std::uint32_t hz, std::uint32_t ms) override { beeps.emplace_back(hz, ms); }
};

}  // namespace ff::testing_support

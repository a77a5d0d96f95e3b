#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace ff::cli {

enum class OutputMode {
    Plain,     // lines, for pipes and files
    Terminal,  // lines above one progress bar per device
    Json,      // JSON Lines events on standard output, nothing else
};

// All output of the program, from any thread. Every line names its device by serial number.
class Console {
public:
    Console(OutputMode mode, const std::optional<std::filesystem::path>& log_file);
    bool log_file_failed() const { return log_file_failed_; }

    void Log(const std::string& serial, const std::string& line);
    void Error(const std::string& serial, const std::string& text) { Report(serial, true, text); }
    void Info(const std::string& serial, const std::string& text) { Report(serial, false, text); }
    // Progress of one device; a value never goes below the last one shown for that device.
    void Progress(const std::string& serial, int percent);
    // A device event or a result, with its fields.
    void Event(const std::string& type, const std::string& serial, nlohmann::json fields);
    // A plain line for people (not in JSON mode).
    void Say(const std::string& text);

    OutputMode mode() const { return mode_; }

private:
    void Report(const std::string& serial, bool is_error, const std::string& text);
    // One JSON Lines event; the caller holds the lock.
    void PrintEvent(const std::string& type, const std::string& serial, nlohmann::json fields);
    void WriteLogFile(const std::string& serial, const std::string& line);
    void PrintAboveBars(std::FILE* stream, const std::string& line);
    void DrawBars();

    OutputMode mode_;
    std::mutex mutex_;  // guards everything below and the output streams
    std::ofstream log_file_;
    bool log_file_failed_ = false;
    std::map<std::string, int> progress_;  // shown value per device
    std::map<std::string, int> printed_tens_;  // plain mode: last tens printed per device
    int bars_drawn_ = 0;                    // bar lines currently on the terminal
};

std::string IsoTimeNow();

}  // namespace ff::cli

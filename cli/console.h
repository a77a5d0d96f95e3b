#pragma once

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cli/journal.h"
#include "flash/worker_line.h"

namespace ff::cli {

// The version of the JSON events' schema (docs/schemas/events.schema.json), in every event. It
// grows when a field changes its meaning or goes away, never for a new field, event or value.
inline constexpr int kEventSchemaVersion = 1;

enum class OutputMode {
    Plain,     // lines, for pipes, files and terminals without cursor control
    Terminal,  // lines above one progress bar per device, errors and results in colour
    Json,      // JSON Lines events on standard output (or native journal entries), nothing else
};

// How much of the device work is shown, as lines or as JSON events; the log file always gets it all.
enum class Verbosity {
    Quiet,    // results and errors only
    Normal,   // and the log lines, but for the worker's line per block; progress by tens
    Verbose,  // everything
};

// Which device a line belongs to; empty for lines of no device yet.
struct DeviceTag {
    std::string serial;
    std::string port;
    bool empty() const { return serial.empty() && port.empty(); }
    // "1000001@1-2", or the serial number alone where the port is unknown.
    std::string Label() const { return port.empty() ? serial : serial + "@" + port; }
};

// All output of the program, from any thread. Lines that belong to a device carry its label
// (serial number and port). Texts from outside are printed through PrintableText. A write that
// fails (a full disk, a closed pipe) is remembered, not lost: OutputFailure() tells the caller.
class Console {
public:
    Console(OutputMode mode, Verbosity verbosity = Verbosity::Normal, bool colour = false);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Appends every line, stamped, to `path` as well. Refuses what is not a regular file (a
    // FIFO would block, a device or a folder is no log); false with the reason.
    bool OpenLogFile(const std::filesystem::path& path, std::string& error);
    // JSON events go to this journal as native entries instead of to standard output.
    void SendEventsTo(std::unique_ptr<JournalSink> journal);

    void Log(const DeviceTag& device, const std::string& line);
    // A log line of fine detail (a block written), shown only when verbose.
    void Detail(const DeviceTag& device, const std::string& line);
    // A line of the write job, shown as its weight asks (WeightOf): a line per block only when
    // verbose; a line per sector as text unless quiet, but as a JSON event only when verbose, and
    // so is a line of the job that repeats the one before it within a sector (a protected
    // sector's warning, once per block): a station's journal gets a few dozen lines per device,
    // not one per sector or block. `text` is the line as shown; the JSON event also carries the
    // line's kind, sector and block.
    void WorkerLine(const DeviceTag& device, const ff::WorkerLine& line, const std::string& text);
    void Error(const DeviceTag& device, const std::string& text) { Report(device, true, text); }
    // A line of the write job the user must see as an error (a block of only 0xFF bytes): shown
    // as an error, and as a JSON report that carries the line's kind and place.
    void JobWarning(const DeviceTag& device, const ff::WorkerLine& line, const std::string& text);
    // An error that ends the command before a device's outcome: the JSON report names its cause.
    void Error(const DeviceTag& device, const std::string& text, const char* cause) {
        Report(device, true, text, cause);
    }
    void Info(const DeviceTag& device, const std::string& text) { Report(device, false, text); }
    // Progress of one device; a value never goes below the last one shown for that device.
    void Progress(const DeviceTag& device, int percent);
    // A JSON event with its fields and the device's `serial` and `port` (JSON mode only).
    void Event(const std::string& type, const DeviceTag& device, nlohmann::json fields);
    // A line of a command's result for people: printed unless in JSON mode, always in the log
    // file.
    void Say(const std::string& text);
    // A device's outcome line, in colour on a terminal: green when it went well.
    void Summary(const std::string& text, bool good);
    // A note on what the program is doing (waiting, the image in use): not when quiet.
    void Note(const std::string& text);
    // A line only for the log file.
    void LogFileOnly(const std::string& text);

    // What could not be written, or nothing. Standard output first, then the log file.
    std::optional<std::string> OutputFailure() const;
    OutputMode mode() const { return mode_; }

private:
    void Report(const DeviceTag& device, bool is_error, const std::string& text, const char* cause = nullptr,
                const nlohmann::json& extra = nlohmann::json::object());
    void PrintEvent(const std::string& type, const DeviceTag& device, nlohmann::json fields, bool detail = false);
    void WriteLogFile(const DeviceTag& device, const std::string& line);
    void PrintLine(std::FILE* stream, const std::string& line, const char* colour = nullptr);
    void PrintLog(const DeviceTag& device, const std::string& line, Verbosity least,
                  const nlohmann::json& extra = nlohmann::json::object());
    void Print(std::FILE* stream, const std::string& text);
    void DrawBars();
    void EraseBars();

    OutputMode mode_;
    Verbosity verbosity_;
    bool colour_;
    mutable std::mutex mutex_;  // guards everything below and the output streams
    std::unique_ptr<JournalSink> journal_;
    std::FILE* log_file_ = nullptr;
    std::filesystem::path log_path_;
    std::optional<std::string> stdout_failure_;
    std::optional<std::string> log_failure_;
    std::map<std::string, int> progress_;      // shown value per device
    std::map<std::string, int> printed_tens_;  // plain mode: last tens printed per device
    // Per device, the last line of the job's own weight since its last sector line.
    std::map<std::string, ff::WorkerLine> last_job_line_;
    int bars_drawn_ = 0;                       // bar lines currently on the terminal
};

// Now in UTC, ISO 8601 with milliseconds and the offset: 2026-12-14T08:40:00.123Z.
std::string IsoTimeNow();

}  // namespace ff::cli

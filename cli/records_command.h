#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/console.h"
#include "records/attempt.h"
#include "records/outcome_recorder.h"
#include "records/recorder.h"

namespace ff::cli {

// --records, --station, --operator and --batch as given.
struct RecordsOptions {
    std::optional<std::string> location;  // "off", a file, or a postgresql:// URL
    std::optional<std::string> station;
    std::optional<std::string> operator_name;  // else the user the program runs as
    std::optional<std::string> batch;          // batch or work order
    records::CancelCheck cancelled;            // ends every records wait; the run then exits 130
};

// `records show` of an id that no record has: nothing was found, as with a device.
inline constexpr int kExitNoRecord = kExitNoDevice;

// What the flash command needs to leave a record of each device it worked on.
struct RecordContext {
    // The store is open once OpenRecordsForWrite has succeeded; null with --records off.
    std::unique_ptr<records::OutcomeRecorder> recorder;
    records::StationFacts station;
    std::optional<records::ImageFacts> image;
};

// Opens the records for a write run, before any device is touched. False, with the reason
// already printed, when they cannot be kept; `code` is the exit code to end with.
bool OpenRecordsForWrite(Console& console, const RecordsOptions& options, RecordContext& context, int& code);

// Keeps the record of one device's attempt; its id, or nothing with the reason printed.
std::optional<std::string> RecordAttempt(Console& console, RecordContext& context, const DeviceTag& tag,
                                         const SessionOutcome& outcome, std::vector<std::string> log);

enum class ListFormat { Table, Json, Csv };

// How CSV output is written: `separator` between cells, and a byte order mark first for
// spreadsheets that guess the encoding otherwise.
struct CsvStyle {
    std::string separator = ",";  // as given: one character, or "tab"
    bool bom = false;
};

// What the reading commands share: which records, and how they are printed.
struct ReadOptions {
    records::RecordFilter filter;
    std::optional<std::string> since;  // as given, parsed when the command runs
    std::optional<std::string> until;
    ListFormat format = ListFormat::Table;
    CsvStyle csv;
};

using ListOptions = ReadOptions;

int RunRecordsList(const RecordsOptions& options, ListOptions list);
int RunRecordsShow(const RecordsOptions& options, const std::string& id, bool json);
int RunRecordsSync(const RecordsOptions& options);
// Attempts, devices, written, confirmed, first-pass yield and failures by stage, per `by`
// ("day", "image", "station" or "batch").
int RunRecordsYield(const RecordsOptions& options, ReadOptions read, const std::string& by);
// Attempts per cause, and the first-pass yield's failures by cause.
int RunRecordsCauses(const RecordsOptions& options, ReadOptions read);
// Serial numbers written more than once.
int RunRecordsRepeats(const RecordsOptions& options, ReadOptions read);

}  // namespace ff::cli

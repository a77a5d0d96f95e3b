#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/console.h"
#include "records/attempt.h"
#include "records/recorder.h"

namespace ff::cli {

// --records, --station, --operator and --batch as given.
struct RecordsOptions {
    std::optional<std::string> location;  // "off", a file, or a postgresql:// URL
    std::optional<std::string> station;
    std::optional<std::string> operator_name;
    std::optional<std::string> batch;  // batch or work order
};

// What the flash command needs to leave a record of each device it worked on.
struct RecordContext {
    std::unique_ptr<records::Recorder> recorder;  // null with --records off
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

struct ListOptions {
    records::RecordFilter filter;
    std::optional<std::string> since;  // as given, parsed by RunRecordsList
    std::optional<std::string> until;
    ListFormat format = ListFormat::Table;
};

int RunRecordsList(const RecordsOptions& options, ListOptions list);
int RunRecordsShow(const RecordsOptions& options, const std::string& id, bool json);
int RunRecordsSync(const RecordsOptions& options);

}  // namespace ff::cli

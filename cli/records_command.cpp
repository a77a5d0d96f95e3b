#include "cli/records_command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/translate.h"
#include "link/text.h"

namespace ff::cli {
namespace {

using nlohmann::json;

void PrintError(const std::string& text) { std::cerr << "flashfeeder-cli: " << PrintableText(text) << "\n"; }

// Standard output for listings; remembers the first failure instead of losing it.
class Output {
public:
    void Line(const std::string& text) {
        if (failure_) return;
        if (std::fputs(text.c_str(), stdout) < 0 || std::fputc('\n', stdout) == EOF) {
            failure_ = Fill(Tr("cannot write the standard output: %1"), {std::strerror(errno)});
        }
    }
    int Finish(int code) {
        if (!failure_ && std::fflush(stdout) != 0) {
            failure_ = Fill(Tr("cannot write the standard output: %1"), {std::strerror(errno)});
        }
        if (!failure_) return code;
        PrintError(*failure_);
        return code == kExitSuccess ? kExitOutputFailed : code;
    }
    bool failed() const { return failure_.has_value(); }

private:
    std::optional<std::string> failure_;
};

// The store that reading commands look into: the central database where one is configured,
// else the station's file.
std::unique_ptr<records::RecordStore> OpenForReading(const RecordsOptions& options, int& code) {
    records::RecordsLocation location;
    std::string error;
    if (!records::ResolveRecordsLocation(options.location, location, error)) {
        PrintError(error);
        code = kExitUsage;
        return nullptr;
    }
    if (location.kind == records::RecordsLocation::Kind::Off) {
        PrintError(Tr("records are off (--records off or FLASHFEEDER_RECORDS=off)"));
        code = kExitUsage;
        return nullptr;
    }
    if (location.kind == records::RecordsLocation::Kind::Central) {
        auto central = std::make_unique<records::PostgresStore>(location.central_url);
        if (!central->Connect(error)) {
            PrintError(error);
            code = kExitRecordFailed;
            return nullptr;
        }
        return central;
    }
    auto local = records::SqliteStore::Open(location.file, records::SqliteStore::Mode::MustExist, error);
    if (!local) {
        PrintError(error);
        code = kExitRecordFailed;
    }
    return local;
}

json JsonOf(const records::WriteRecord& r, bool with_log) {
    json j = {{"id", r.id},
              {"time", records::FormatUtc(r.time_ms)},
              {"station", r.station},
              {"operator", r.operator_name},
              {"program_version", r.program_version},
              {"serial", r.serial},
              {"port", r.port},
              {"firmware_before", r.firmware_before},
              {"image_version", r.image_version},
              {"image_date", r.image_date},
              {"image_length", r.image_length},
              {"image_checksum", r.image_checksum ? json(*r.image_checksum) : json(nullptr)},
              {"image_sha256", r.image_sha256},
              {"stage", r.stage},
              {"result", r.result},
              {"last_status", r.last_status},
              {"protected_sectors", r.protected_sectors},
              {"duration_s", r.duration_ms / 1000.0}};
    if (with_log) j["log"] = r.log;
    return j;
}

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string CsvField(const std::string& text) {
    const std::string printable = PrintableText(text);
    if (printable.find_first_of(",\"\n") == std::string::npos) return printable;
    std::string quoted = "\"";
    for (char c : printable) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

constexpr const char* kCsvHeader =
    "id,time,station,operator,program_version,serial,port,firmware_before,image_version,image_date,"
    "image_length,image_checksum,image_sha256,stage,result,last_status,protected_sectors,duration_s";

std::string CsvLine(const records::WriteRecord& r) {
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3f", r.duration_ms / 1000.0);
    const std::vector<std::string> fields = {
        r.id, records::FormatUtc(r.time_ms), r.station, r.operator_name, r.program_version, r.serial, r.port,
        r.firmware_before, r.image_version, r.image_date, std::to_string(r.image_length),
        r.image_checksum ? std::to_string(*r.image_checksum) : "", r.image_sha256, r.stage, r.result,
        std::to_string(r.last_status), records::JoinSectors(r.protected_sectors), duration};
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) line += (i > 0 ? "," : "") + CsvField(fields[i]);
    return line;
}

std::string Padded(std::string text, std::size_t width) {
    text = PrintableText(text);
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::string TableLine(const records::WriteRecord& r) {
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1f s", r.duration_ms / 1000.0);
    return Padded(records::FormatUtc(r.time_ms), 25) + Padded(r.station, 16) + Padded(r.serial, 12) +
           Padded(r.port, 10) + Padded(r.image_version, 18) + Padded(r.result, 10) + Padded(r.stage, 9) +
           Padded(duration, 9) + PrintableText(r.id);
}

}  // namespace

bool OpenRecordsForWrite(Console& console, const RecordsOptions& options, RecordContext& context, int& code) {
    records::RecordsLocation location;
    std::string error;
    if (!records::ResolveRecordsLocation(options.location, location, error)) {
        console.Error({}, error);
        code = kExitUsage;
        return false;
    }
    context.station = records::ThisStation(options.station.value_or(""));
    if (options.operator_name) context.station.operator_name = *options.operator_name;
    if (options.batch) context.station.batch = *options.batch;
    if (location.kind == records::RecordsLocation::Kind::Off) return true;
    context.recorder = records::Recorder::Open(
        location, true, [&console](const std::string& notice) { console.Info({}, notice); }, error);
    if (!context.recorder) {
        console.Error({}, Fill(Tr("records cannot be kept: %1"), {error}));
        code = kExitRecordFailed;
        return false;
    }
    return true;
}

std::optional<std::string> RecordAttempt(Console& console, RecordContext& context, const DeviceTag& tag,
                                         const SessionOutcome& outcome, std::vector<std::string> log) {
    if (!context.recorder || !context.image) return std::nullopt;
    const records::WriteRecord record =
        records::RecordOfSession(outcome, *context.image, context.station, std::move(log));
    std::string error;
    if (!context.recorder->Record(record, error)) {
        console.Error(tag, Fill(Tr("the record of this write could not be stored: %1"), {error}));
        return std::nullopt;
    }
    return record.id;
}

int RunRecordsList(const RecordsOptions& options, ListOptions list) {
    const std::int64_t now = records::NowMs();
    for (auto [text, target] : {std::pair{&list.since, &list.filter.since_ms}, {&list.until, &list.filter.until_ms}}) {
        if (!*text) continue;
        *target = records::ParseTimeArgument(**text, now);
        if (!*target) {
            PrintError(Fill(Tr("not a time: %1 (use 2026-12-14, 2026-12-14T08:00[:00][Z], 12h, 7d or 30m)"), {**text}));
            return kExitUsage;
        }
    }
    if (list.filter.result && !records::IsResultName(*list.filter.result)) {
        PrintError(Fill(Tr("not a result: %1 (confirmed, written, mismatch, failed, refused or stopped)"),
                        {*list.filter.result}));
        return kExitUsage;
    }
    int code = kExitSuccess;
    auto store = OpenForReading(options, code);
    if (!store) return code;
    Output out;
    if (list.format == ListFormat::Csv) out.Line(kCsvHeader);
    if (list.format == ListFormat::Table) {
        out.Line(Padded("time (UTC)", 25) + Padded("station", 16) + Padded("serial", 12) + Padded("port", 10) +
                 Padded("image", 18) + Padded("result", 10) + Padded("stage", 9) + Padded("duration", 9) + "id");
    }
    std::string error;
    const bool listed = store->List(
        list.filter,
        [&](const records::WriteRecord& r) {
            switch (list.format) {
                case ListFormat::Table: out.Line(TableLine(r)); break;
                case ListFormat::Json: out.Line(Dump(JsonOf(r, false))); break;
                case ListFormat::Csv: out.Line(CsvLine(r)); break;
            }
            return !out.failed();
        },
        error);
    if (!listed) {
        PrintError(error);
        return out.Finish(kExitRecordFailed);
    }
    return out.Finish(kExitSuccess);
}

int RunRecordsShow(const RecordsOptions& options, const std::string& id, bool json_output) {
    int code = kExitSuccess;
    auto store = OpenForReading(options, code);
    if (!store) return code;
    std::string error;
    const auto record = store->Find(id, error);
    if (!record) {
        PrintError(error.empty() ? Fill(Tr("no record %1"), {id}) : error);
        return error.empty() ? kExitUsage : kExitRecordFailed;
    }
    Output out;
    if (json_output) {
        out.Line(Dump(JsonOf(*record, true)));
        return out.Finish(kExitSuccess);
    }
    const json j = JsonOf(*record, false);
    for (const auto& [key, value] : j.items()) {
        out.Line(Padded(key + ":", 19) + PrintableText(value.is_string() ? value.get<std::string>() : Dump(value)));
    }
    out.Line("log:");
    for (const std::string& line : record->log) out.Line("  " + PrintableText(line));
    return out.Finish(kExitSuccess);
}

int RunRecordsSync(const RecordsOptions& options) {
    records::RecordsLocation location;
    std::string error;
    if (!records::ResolveRecordsLocation(options.location, location, error)) {
        PrintError(error);
        return kExitUsage;
    }
    if (location.kind != records::RecordsLocation::Kind::Central) {
        PrintError(Tr("records sync needs a central database: --records postgresql://... or FLASHFEEDER_RECORDS"));
        return kExitUsage;
    }
    auto recorder = records::Recorder::Open(location, false, nullptr, error);
    if (!recorder) {
        PrintError(Fill(Tr("records cannot be kept: %1"), {error}));
        return kExitRecordFailed;
    }
    const records::ForwardResult result = recorder->Forward();
    Output out;
    out.Line(Fill(Tr("forwarded %1 records to %2; %3 waiting"),
                  {std::to_string(result.forwarded), recorder->central()->Describe(), std::to_string(result.waiting)}));
    if (!result.error.empty()) {
        PrintError(result.error);
        return out.Finish(kExitRecordFailed);
    }
    return out.Finish(kExitSuccess);
}

}  // namespace ff::cli

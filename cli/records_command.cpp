/*
 * Runs the records subcommands (list, show, sync, yield, causes, repeats) and supplies the write
 * path with a recorder and one stored record per attempt. A reading command checks its options,
 * opens the central or local store, takes rows through a callback and prints them as a table, JSON
 * lines or CSV. List and repeats print while rows arrive; yield and causes tally first and print
 * only after a complete scan. Results go to standard output through Output, which holds its first
 * failure until Finish settles the exit code, while errors go to standard error. Cancellation is
 * polled between rows and takes precedence over the records' own failure code.
 */
#include "cli/records_command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/translate.h"
#include "link/text.h"
#include "records/causes.h"
#include "records/schema.h"
#include "records/yield.h"

namespace ff::cli {
namespace {

using nlohmann::json;

void PrintError(const std::string& text) { std::cerr << "flashfeeder-cli: " << PrintableText(text) << "\n"; }

// The callback may be unset, which counts as not cancelled; calling an empty std::function would
// throw.
bool Cancelled(const RecordsOptions& options) { return options.cancelled && options.cancelled(); }

// A failure of the records, or the run's stop when that is what ended it.
int FailureCode(const RecordsOptions& options) { return Cancelled(options) ? kExitInterrupted : kExitRecordFailed; }

// The code a scan of the records ends the command with when it did not read them all (its reason
// printed) or was stopped; nothing when every record was read.
std::optional<int> ScanEnd(const RecordsOptions& options, bool read_all, const std::string& error) {
    // Tested before cancellation so that the reason is printed even when the stop caused the
    // failure; FailureCode then still picks the interrupted code.
    if (!read_all) {
        PrintError(error);
        return FailureCode(options);
    }
    // A scan ended by its row callback can come back without an error, so the stop is asked for
    // separately; otherwise a partial tally would pass for a whole one.
    if (Cancelled(options)) return kExitInterrupted;
    return std::nullopt;
}

// Standard output for listings; remembers the first failure instead of losing it.
class Output {
public:
    // Does nothing after a failure, so the errno text kept is that of the first one. The newline
    // is tried only when the text went out.
    void Line(const std::string& text) {
        if (failure_) return;
        if (std::fputs(text.c_str(), stdout) < 0 || std::fputc('\n', stdout) == EOF) {
            failure_ = Fill(Tr("cannot write the standard output: %1"), {std::strerror(errno)});
        }
    }
    // Bytes with no line end (a byte order mark).
    void Raw(const std::string& bytes) {
        if (!failure_ && std::fputs(bytes.c_str(), stdout) < 0) {
            failure_ = Fill(Tr("cannot write the standard output: %1"), {std::strerror(errno)});
        }
    }
    // Call this last: stdout is buffered, so a full disk or closed pipe may show only at the
    // flush. A write failure replaces only kExitSuccess; a code such as kExitInterrupted is kept,
    // though the message is printed either way.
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
    // Empty while every write has succeeded; otherwise the finished message, composed at once
    // because later calls may change errno.
    std::optional<std::string> failure_;
};

// One CSV cell: a text from outside, or a number this program wrote.
struct Cell {
    std::string text;
    // Exempts the cell from PrintableText and from the apostrophe: the number -5 must stay -5,
    // while the text -5 becomes '-5. A cell built from a string alone is text.
    bool number = false;
};

// CSV as spreadsheets read it: cells quoted where they hold the separator, a quote or a line
// end, or begin or end with a space; a text cell that a spreadsheet would take for a formula
// (beginning with =, +, -, @, a tab or a carriage return) is given a leading apostrophe.
class CsvWriter {
public:
    explicit CsvWriter(char separator) : separator_(separator) {}

    // Puts separators between cells only and adds no line end; Output::Line supplies that. An
    // empty cell still takes its place, so columns do not shift.
    std::string Line(const std::vector<Cell>& cells) const {
        std::string line;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i > 0) line += separator_;
            line += Quoted(cells[i]);
        }
        return line;
    }

    std::string Quoted(const Cell& cell) const {
        std::string text = cell.number ? cell.text : PrintableText(cell.text);
        // Comes before the quoting decision, so the apostrophe ends up inside the quotes: with a
        // comma as separator, =1,2 becomes '=1,2 and then "'=1,2". The emptiness test must come
        // first because front() needs a character.
        if (!cell.number && !text.empty() && std::strchr("=+-@\t\r", text.front()) != nullptr) text.insert(0, "'");
        // Numbers go through this test too, since the separator can occur in them: with "." chosen
        // as separator, 1.500 has to be quoted.
        const bool quote = text.find_first_of(std::string("\"\r\n") + separator_) != std::string::npos ||
                           (!text.empty() && (text.front() == ' ' || text.back() == ' '));
        if (!quote) return text;
        std::string quoted = "\"";
        for (char c : text) {
            // A quote inside a quoted cell is doubled, so a"b is written as "a""b".
            if (c == '"') quoted += '"';
            quoted += c;
        }
        return quoted + "\"";
    }

private:
    char separator_;
};

// The UTF-8 form of U+FEFF. It must be the very first output, directly before the first heading,
// which is why it goes through Raw and not Line.
constexpr const char* kUtf8Bom = "\xEF\xBB\xBF";

// The heading of a yield table's first column, in the user's language.
const char* GroupingHeading(records::YieldGrouping by) {
    // For the table only; the CSV heading comes from YieldGroupingName and does not change with
    // the language. A new grouping needs a case here, or its column gets an empty heading.
    switch (by) {
        case records::YieldGrouping::Day: return Tr("day");
        case records::YieldGrouping::Image: return Tr("image");
        case records::YieldGrouping::Station: return Tr("station");
        case records::YieldGrouping::Batch: return Tr("batch");
    }
    return "";
}

// The separator a --csv-separator text names: one printable character that is no quote, letter
// or digit, or the word "tab".
std::optional<char> CsvSeparatorOf(const std::string& text) {
    // Handled ahead of the range check below, which would refuse a tab as a control character.
    if (text == "tab" || text == "\t") return '\t';
    // The size is in bytes, so a single character that takes several bytes in UTF-8 is refused as
    // well.
    if (text.size() != 1) return std::nullopt;
    const char c = text[0];
    // Bytes above 127 fail one of the first two tests whether char is signed or not. Quotes are
    // refused because CsvWriter gives them a meaning, letters and digits because they would split
    // ordinary cells.
    if (c <= ' ' || c > '~' || c == '"' || c == '\'' || std::isalnum(static_cast<unsigned char>(c))) {
        return std::nullopt;
    }
    return c;
}

// The times and the separator of a reading command; false, with the reason printed, when one
// is not understood.
bool CheckReadOptions(ReadOptions& read, char& separator) {
    // Taken once, so that relative times in both bounds, such as 7d and 12h, count back from the
    // same instant.
    const std::int64_t now = records::NowMs();
    // Each option text is paired with the filter field it fills. An option that was not given
    // leaves its bound untouched. The fields are written in place, so callers pass their own copy
    // of the options.
    for (auto [text, target] : {std::pair{&read.since, &read.filter.since_ms}, {&read.until, &read.filter.until_ms}}) {
        if (!*text) continue;
        *target = records::ParseTimeArgument(**text, now);
        if (!*target) {
            PrintError(Fill(Tr("not a time: %1 (use 2026-12-14, 2026-12-14T08:00[:00], local time unless "
                               "followed by Z or an offset such as +03:00; or 12h, 7d, 30m back)"),
                            {**text}));
            return false;
        }
    }
    const auto chosen = CsvSeparatorOf(read.csv.separator);
    if (!chosen) {
        PrintError(Fill(Tr("not a CSV separator: %1 (one character such as , ; | or the word tab)"),
                        {read.csv.separator}));
        return false;
    }
    separator = *chosen;
    return true;
}

// The store that reading commands look into: the central database where one is configured,
// else the station's file.
std::unique_ptr<records::RecordStore> OpenForReading(const RecordsOptions& options, int& code) {
    // Returns null with the reason printed and code set; on success code is left as the caller
    // initialised it. Bad settings give kExitUsage, a store that cannot be opened gives
    // FailureCode.
    records::RecordsLocation location;
    std::string error;
    if (!records::ResolveRecordsLocation(options.location, location, error)) {
        PrintError(error);
        code = kExitUsage;
        return nullptr;
    }
    // Set after the location is resolved and before either store is created, because both take the
    // cancel callback from it.
    location.cancelled = options.cancelled;
    if (location.kind == records::RecordsLocation::Kind::Off) {
        PrintError(Tr("records are off (--records off or FLASHFEEDER_RECORDS=off)"));
        code = kExitUsage;
        return nullptr;
    }
    if (location.kind == records::RecordsLocation::Kind::Central) {
        auto central = std::make_unique<records::PostgresStore>(location.central_url, location.cancelled);
        if (!central->Connect(error)) {
            PrintError(error);
            code = FailureCode(options);
            return nullptr;
        }
        return central;
    }
    auto local = records::SqliteStore::Open(location.file, records::SqliteStore::Mode::MustExist, error,
                                            location.cancelled);
    // No early return is needed: the null pointer is returned below with code already set.
    if (!local) {
        PrintError(error);
        code = FailureCode(options);
    }
    return local;
}

// The json type keeps its keys sorted, so output is alphabetical whatever the order here. An
// absent checksum becomes null, not 0, and durations turn from milliseconds into seconds: 1500
// gives 1.5. The log is added on request only.
json JsonOf(const records::WriteRecord& r, bool with_log) {
    json j = {{"schema_version", records::kSchemaVersion},
              {"record_id", r.id},
              {"time", records::FormatUtc(r.time_ms)},
              {"station", r.station},
              {"operator", r.operator_name},
              {"batch", r.batch},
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
              {"confirmation", r.confirmation},
              {"firmware_after", r.firmware_after},
              {"last_status", r.last_status},
              {"protected_sectors", r.protected_sectors},
              {"duration_s", r.duration_ms / 1000.0},
              {"cause", r.cause}};
    if (with_log) j["log"] = r.log;
    return j;
}

// Indent -1 keeps the object on one line, so a listing has one object per line. The replace
// handler puts U+FFFD for invalid UTF-8, where the default handler would throw on a bad byte in a
// record.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Rounds to the given places and keeps trailing zeros: Decimal(0.95, 4) is 0.9500. snprintf bounds
// the text to the buffer, so a longer one would be cut.
std::string Decimal(double value, int places) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", places, value);
    return text;
}

// The two overloads keep the sign of an int and the full range of a 64-bit count. An unsigned int
// converts equally well to either and would not compile, so such a value needs a cast.
Cell Number(std::uint64_t value) { return {std::to_string(value), true}; }
Cell Number(int value) { return {std::to_string(value), true}; }

// The 22 names must stay in the order of the cells in CsvCells; nothing checks this, and a column
// added to one alone shifts the headings against the data.
const std::vector<Cell> kListHeader = {
    {"record_id"}, {"time"}, {"station"}, {"operator"}, {"batch"}, {"program_version"}, {"serial"}, {"port"},
    {"firmware_before"}, {"image_version"}, {"image_date"}, {"image_length"}, {"image_checksum"},
    {"image_sha256"}, {"stage"}, {"result"}, {"confirmation"}, {"firmware_after"}, {"last_status"},
    {"protected_sectors"}, {"duration_s"}, {"cause"}};

// Follows the order of kListHeader. A missing checksum gives an empty cell, not 0, and keeps its
// column. Durations have three decimals, so 1500 ms is 1.500.
std::vector<Cell> CsvCells(const records::WriteRecord& r) {
    return {{r.id},
            {records::FormatUtc(r.time_ms)},
            {r.station},
            {r.operator_name},
            {r.batch},
            {r.program_version},
            {r.serial},
            {r.port},
            {r.firmware_before},
            {r.image_version},
            {r.image_date},
            Number(r.image_length),
            r.image_checksum ? Number(static_cast<int>(*r.image_checksum)) : Cell{},
            {r.image_sha256},
            {r.stage},
            {r.result},
            {r.confirmation},
            {r.firmware_after},
            Number(r.last_status),
            {records::JoinSectors(r.protected_sectors), true},
            {Decimal(r.duration_ms / 1000.0, 3), true},
            {r.cause}};
}

// Pads but does not cut: a longer text pushes the rest of the line right. The final space keeps
// neighbours apart even then, so COM3 at width 9 takes 10 characters. Width counts bytes, so text
// with multi-byte characters lines up short.
std::string Padded(std::string text, std::size_t width) {
    text = PrintableText(text);
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text + ' ';
}

// The widths repeat those of the header in RunRecordsList and must change together with them. The
// id comes last and unpadded, so its length disturbs no column.
std::string TableLine(const records::WriteRecord& r) {
    return Padded(records::FormatUtc(r.time_ms), 24) + Padded(r.station, 15) + Padded(r.serial, 11) +
           Padded(r.port, 9) + Padded(r.image_version, 17) + Padded(r.result, 9) + Padded(r.stage, 8) +
           Padded(Decimal(r.duration_ms / 1000.0, 1) + " s", 8) + PrintableText(r.id);
}

// The stages a yield group failed in that are none of the known ones, added up.
std::uint64_t OtherFailures(const records::YieldGroup& g) {
    std::uint64_t other = 0;
    for (const auto& entry : g.failures_by_stage) {
        const std::string& stage = entry.first;
        // stage is a std::string, so the comparison is by characters and not by pointer. With 3
        // failures in a known stage and 2 in an unknown one, the result is 2.
        if (std::find_if(std::begin(records::kStageNames), std::end(records::kStageNames),
                         [&](const char* known) { return stage == known; }) == std::end(records::kStageNames)) {
            other += entry.second;
        }
    }
    return other;
}

std::string YieldTableLine(const records::YieldGroup& g, bool image, std::size_t key_width) {
    std::string failure_text;
    for (const auto& [stage, count] : g.failures_by_stage) {
        failure_text += (failure_text.empty() ? "" : ", ") + stage + " " + std::to_string(count);
    }
    // Only the first 12 characters of an image's key are shown, after its label; a shorter key is
    // shown whole. JSON and CSV carry the full key.
    const std::string shown = image ? g.label + " " + g.key.substr(0, 12) : g.key;
    // FirstPassYield is a fraction, so 0.95 is shown as 95.0 %. The widths must match the header
    // in RunRecordsYield.
    return Padded(shown, key_width) + Padded(std::to_string(g.attempts), 9) + Padded(std::to_string(g.devices), 8) +
           Padded(std::to_string(g.written), 8) + Padded(std::to_string(g.confirmed), 9) +
           Padded(Decimal(100.0 * g.FirstPassYield(), 1) + " %", 10) +
           PrintableText(failure_text.empty() ? "-" : failure_text);
}

json YieldJson(const records::YieldGroup& g, records::YieldGrouping by) {
    // Made an object explicitly, so a group without failures prints {} and not null. Unknown
    // stages keep their own names here, while CSV adds them up in one column.
    json failures = json::object();
    for (const auto& [stage, count] : g.failures_by_stage) failures[stage] = count;
    json j = {{"schema_version", records::kSchemaVersion}, {"by", records::YieldGroupingName(by)}, {"group", g.key}};
    if (by == records::YieldGrouping::Image) j["image_version"] = g.label;
    j.update({{"attempts", g.attempts},
              {"devices", g.devices},
              {"written", g.written},
              {"confirmed", g.confirmed},
              {"first_pass", g.first_pass},
              {"first_pass_yield", g.FirstPassYield()},
              {"failures_by_stage", failures}});
    return j;
}

// The cells must follow the header built in RunRecordsYield, including the image_version column
// that only the image grouping has.
std::vector<Cell> YieldCsvCells(const records::YieldGroup& g, bool image) {
    std::vector<Cell> cells = {{g.key}};
    if (image) cells.push_back({g.label});
    for (std::uint64_t n : {g.attempts, g.devices, g.written, g.confirmed, g.first_pass}) cells.push_back(Number(n));
    cells.push_back({Decimal(g.FirstPassYield(), 4), true});
    for (const char* stage : records::kStageNames) {
        // The map holds only stages that occurred, but each known stage needs its column, so an
        // absent one is written as 0.
        const auto found = g.failures_by_stage.find(stage);
        cells.push_back(Number(found == g.failures_by_stage.end() ? std::uint64_t{0} : found->second));
    }
    // With this column, the stage counts of a row add up to all the failures of the group, unknown
    // stages included.
    cells.push_back(Number(OtherFailures(g)));
    return cells;
}

// Two names A and B give "A, B" and an empty list gives an empty text. With a comma as separator,
// CsvWriter quotes such a cell, so it stays one column.
std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
    return text;
}

std::string RepeatTableLine(const records::RepeatedSerial& r) {
    return Padded(r.serial, 12) + Padded(std::to_string(r.writes), 7) + Padded(std::to_string(r.attempts), 9) +
           Padded(records::FormatUtc(r.first_write_ms), 24) + Padded(records::FormatUtc(r.last_write_ms), 24) +
           Padded(Joined(r.images), 20) + PrintableText(Joined(r.stations));
}

// The JSON object of a repeated serial. One object is kept and its values replaced in place row
// after row: building and freeing an object per row took more time than reading the records.
class RepeatJson {
public:
    // The placeholder values fix the types: get_ref throws when a value is not of the type asked
    // for, so the texts must start as strings and the lists as arrays.
    RepeatJson()
        : object_({{"schema_version", records::kSchemaVersion},
                   {"serial", ""},
                   {"writes", 0},
                   {"attempts", 0},
                   {"first_write", ""},
                   {"last_write", ""},
                   {"images", json::array()},
                   {"stations", json::array()}}),
          serial_(object_["serial"].get_ref<std::string&>()),
          writes_(object_["writes"]),
          attempts_(object_["attempts"]),
          first_write_(object_["first_write"].get_ref<std::string&>()),
          last_write_(object_["last_write"].get_ref<std::string&>()),
          images_(object_["images"].get_ref<json::array_t&>()),
          stations_(object_["stations"].get_ref<json::array_t&>()) {}
    // A copy would have its references bound to the values of the object it was copied from.
    RepeatJson(const RepeatJson&) = delete;
    RepeatJson& operator=(const RepeatJson&) = delete;

    // The returned object is overwritten by the next call, so it must be dumped before another row
    // is built; Report::Row does so at once.
    const json& Of(const records::RepeatedSerial& r) {
        serial_ = r.serial;
        writes_ = r.writes;
        attempts_ = r.attempts;
        first_write_ = records::FormatUtc(r.first_write_ms);
        last_write_ = records::FormatUtc(r.last_write_ms);
        SetTexts(images_, r.images);
        SetTexts(stations_, r.stations);
        return object_;
    }

private:
    static void SetTexts(json::array_t& array, const std::vector<std::string>& texts) {
        // Kept elements reuse their string storage, while added ones start as null. Going from two
        // texts to three, the third is null and must be made a string before get_ref, which would
        // otherwise throw.
        array.resize(texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (!array[i].is_string()) array[i] = std::string();
            array[i].get_ref<std::string&>() = texts[i];
        }
    }

    // Must stay declared before the references: members are initialised in order of declaration,
    // and the references are bound to values inside it.
    json object_;
    // The object's values; a json object keeps its values where they are while its keys stay.
    std::string& serial_;
    json& writes_;
    json& attempts_;
    std::string& first_write_;
    std::string& last_write_;
    json::array_t& images_;
    json::array_t& stations_;
};

// Follows the column order of the header in RunRecordsRepeats.
std::vector<Cell> RepeatCsvCells(const records::RepeatedSerial& r) {
    return {{r.serial},
            Number(r.writes),
            Number(r.attempts),
            {records::FormatUtc(r.first_write_ms)},
            {records::FormatUtc(r.last_write_ms)},
            {Joined(r.images)},
            {Joined(r.stations)}};
}

// Output in one of the three formats, with the CSV style and a byte order mark first.
class Report {
public:
    // The separator is the one CheckReadOptions accepted; from the style only the byte order mark
    // setting is used.
    Report(ListFormat format, const CsvStyle& style, char separator)
        : format_(format), csv_(separator), bom_(style.bom) {}
    // JSON gets no header since each object names its own fields. Call it once, before the first
    // row, so the byte order mark stays at the start.
    void Header(const std::string& table_line, const std::vector<Cell>& csv_cells) {
        if (format_ == ListFormat::Csv && bom_) out_.Raw(kUtf8Bom);
        if (format_ == ListFormat::Csv) out_.Line(csv_.Line(csv_cells));
        if (format_ == ListFormat::Table) out_.Line(table_line);
    }
    // One row, made by the builder of the chosen format alone: a report of many rows would
    // spend most of its time on the two forms that are not printed.
    template <typename TableLine, typename JsonObject, typename CsvCells>
    void Row(const TableLine& table_line, const JsonObject& json_object, const CsvCells& csv_cells) {
        switch (format_) {
            case ListFormat::Table: out_.Line(table_line()); break;
            case ListFormat::Json: out_.Line(Dump(json_object())); break;
            case ListFormat::Csv: out_.Line(csv_.Line(csv_cells())); break;
        }
    }
    bool failed() const { return out_.failed(); }
    int Finish(int code) { return out_.Finish(code); }

private:
    ListFormat format_;
    CsvWriter csv_;
    bool bom_;
    Output out_;
};

}  // namespace

// False means the reason was printed and code set. True does not promise a recorder: with records
// off, context.recorder is not set here, and RecordAttempt then has nothing to do.
bool OpenRecordsForWrite(Console& console, const RecordsOptions& options, RecordContext& context, int& code) {
    records::RecordsChoice choice;
    choice.location = options.location;
    choice.station = options.station.value_or("");
    choice.operator_name = options.operator_name;
    choice.batch = options.batch;
    choice.cancelled = options.cancelled;
    std::string error;
    // Opened now, on this thread: a write whose record could not be kept is not begun.
    bool choice_refused = false;
    auto recorder = records::OutcomeRecorder::Open(choice, true, error, &choice_refused);
    if (!recorder) {
        // A choice that names nothing usable is a usage error; a store that cannot be opened is
        // the records' own failure.
        console.Error({}, choice_refused ? error : Fill(Tr("records cannot be kept: %1"), {error}));
        code = choice_refused ? kExitUsage : FailureCode(options);
        return false;
    }
    // Set before the test for off, so the station is known even when no records are kept.
    context.station = recorder->station();
    if (recorder->off()) return true;
    // The callback holds console by reference, so the console must outlive the recorder that is
    // moved into the context.
    recorder->Listen([&console](const std::string& notice) { console.Info({}, notice); }, nullptr);
    context.recorder = std::move(recorder);
    return true;
}

// An empty result means either that there was nothing to record with or that storing failed; only
// the latter prints an error. The log is moved into the record.
std::optional<std::string> RecordAttempt(Console& console, RecordContext& context, const DeviceTag& tag,
                                         const SessionOutcome& outcome, std::vector<std::string> log) {
    if (!context.recorder || !context.image) return std::nullopt;
    std::string error;
    auto id = context.recorder->Store(outcome, *context.image, std::move(log), error);
    if (!id) console.Error(tag, records::RecordNotStoredText(error));
    return id;
}

int RunRecordsList(const RecordsOptions& options, ListOptions list) {
    char separator = ',';
    if (!CheckReadOptions(list, separator)) return kExitUsage;
    // Checked before the store is opened, so a misspelt result is a usage error and does not look
    // like an empty listing.
    if (list.filter.result && !records::IsResultName(*list.filter.result)) {
        PrintError(Fill(Tr("not a result: %1 (confirmed, written, mismatch, failed, refused or stopped)"),
                        {*list.filter.result}));
        return kExitUsage;
    }
    int code = kExitSuccess;
    auto store = OpenForReading(options, code);
    if (!store) return code;
    Report report(list.format, list.csv, separator);
    report.Header(Padded(Tr("time (UTC)"), 24) + Padded(Tr("station"), 15) + Padded(Tr("serial"), 11) +
                      Padded(Tr("port"), 9) + Padded(Tr("image"), 17) + Padded(Tr("result"), 9) +
                      Padded(Tr("stage"), 8) + Padded(Tr("duration"), 8) + "record_id",
                  kListHeader);
    std::string error;
    const bool listed = store->List(
        list.filter,
        [&](const records::WriteRecord& r) {
            report.Row([&] { return TableLine(r); }, [&] { return JsonOf(r, false); }, [&] { return CsvCells(r); });
            // Returning false ends the listing: there is no point in reading on once the output
            // has failed or the user has stopped the run.
            return !report.failed() && !Cancelled(options);
        },
        error);
    if (!listed) {
        PrintError(error);
        // Goes through Finish here too, so that rows already printed are flushed and a write
        // failure is reported next to the read error.
        return report.Finish(FailureCode(options));
    }
    return report.Finish(Cancelled(options) ? kExitInterrupted : kExitSuccess);
}

int RunRecordsShow(const RecordsOptions& options, const std::string& id, bool json_output) {
    int code = kExitSuccess;
    auto store = OpenForReading(options, code);
    if (!store) return code;
    std::string error;
    const auto record = store->Find(id, error);
    if (!record) {
        // Find returns nothing both for an unknown id and for a failed read; only the latter fills
        // error.
        if (!error.empty()) {
            PrintError(error);
            return FailureCode(options);
        }
        PrintError(Fill(Tr("no record %1"), {id}));
        return kExitNoRecord;
    }
    Output out;
    if (json_output) {
        out.Line(Dump(JsonOf(*record, true)));
        return out.Finish(kExitSuccess);
    }
    // A named object, because items() refers to it throughout the loop. Fields print in
    // alphabetical order, and the log is left out here to be printed line by line below.
    const json j = JsonOf(*record, false);
    for (const auto& [key, value] : j.items()) {
        // Strings print without JSON quotes; other values are dumped, so an absent checksum reads
        // null. Width 18 fits the longest key with its colon, protected_sectors.
        out.Line(Padded(key + ":", 18) + PrintableText(value.is_string() ? value.get<std::string>() : Dump(value)));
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
    location.cancelled = options.cancelled;
    // Refuses both records turned off and a local file. central() is used further down, so the
    // location has to be a central one.
    if (location.kind != records::RecordsLocation::Kind::Central) {
        PrintError(Tr("records sync needs a central database: --records postgresql://... or FLASHFEEDER_RECORDS"));
        return kExitUsage;
    }
    auto recorder = records::Recorder::Open(location, false, nullptr, error);
    if (!recorder) {
        PrintError(Fill(Tr("records cannot be kept: %1"), {error}));
        return FailureCode(options);
    }
    const records::ForwardResult result = recorder->Forward();
    Output out;
    // Printed even when forwarding failed, because some records may have gone through before the
    // error; the error then decides the exit code.
    out.Line(Fill(Tr("forwarded %1 records to %2; %3 waiting"),
                  {std::to_string(result.forwarded), recorder->central()->Describe(), std::to_string(result.waiting)}));
    if (!result.error.empty()) {
        PrintError(result.error);
        return out.Finish(FailureCode(options));
    }
    return out.Finish(kExitSuccess);
}

int RunRecordsYield(const RecordsOptions& options, ReadOptions read, const std::string& by_name) {
    char separator = ',';
    if (!CheckReadOptions(read, separator)) return kExitUsage;
    const auto by = records::YieldGroupingNamed(by_name);
    if (!by) {
        PrintError(Fill(Tr("not a grouping: %1 (day, image, station or batch)"), {by_name}));
        return kExitUsage;
    }
    int code = kExitSuccess;
    auto store = OpenForReading(options, code);
    if (!store) return code;
    records::YieldTally tally(*by);
    std::string error;
    // The scan order is derived from the same grouping the tally was built with; the two must stay
    // in step.
    const bool read_all = store->ScanAttempts(
        records::AttemptOrderFor(*by), read.filter,
        [&](const records::AttemptRow& row) {
            tally.Add(row);
            return !Cancelled(options);
        },
        error);
    // A plain return is enough because the Report does not exist yet and nothing has been printed.
    if (const auto ended = ScanEnd(options, read_all, error)) return *ended;
    const bool image = *by == records::YieldGrouping::Image;
    // The same order as YieldCsvCells: group, the image version if grouped by image, six figures,
    // one column per known stage, then the other failures.
    std::vector<Cell> header = {{records::YieldGroupingName(*by)}};
    if (image) header.push_back({"image_version"});
    for (const char* name : {"attempts", "devices", "written", "confirmed", "first_pass", "first_pass_yield"}) {
        header.push_back({name});
    }
    for (const char* stage : records::kStageNames) header.push_back({std::string("failed_") + stage});
    header.push_back({"failed_other"});
    Report report(read.format, read.csv, separator);
    // An image row shows a label, a space and 12 characters of the key, so labels of up to 17
    // characters fit in 30.
    const std::size_t key_width = image ? 30 : 20;
    report.Header(Padded(GroupingHeading(*by), key_width) + Padded(Tr("attempts"), 9) +
                      Padded(Tr("devices"), 8) + Padded(Tr("written"), 8) + Padded(Tr("confirmed"), 9) +
                      Padded(Tr("first pass"), 10) + Tr("failures by stage"),
                  header);
    for (const records::YieldGroup& g : tally.Finish()) {
        report.Row([&] { return YieldTableLine(g, image, key_width); }, [&] { return YieldJson(g, *by); },
                   [&] { return YieldCsvCells(g, image); });
        if (report.failed()) break;
    }
    return report.Finish(kExitSuccess);
}

int RunRecordsCauses(const RecordsOptions& options, ReadOptions read) {
    char separator = ',';
    if (!CheckReadOptions(read, separator)) return kExitUsage;
    int code = kExitSuccess;
    auto store = OpenForReading(options, code);
    if (!store) return code;
    records::CauseTally tally;
    std::string error;
    // A limit would count the causes of only some of the matching records, so the tally drops it;
    // the other filter settings still apply.
    read.filter.limit.reset();
    const bool read_all = store->List(
        read.filter,
        [&](const records::WriteRecord& r) {
            tally.Add(r);
            return !Cancelled(options);
        },
        error);
    if (const auto ended = ScanEnd(options, read_all, error)) return *ended;
    Report report(read.format, read.csv, separator);
    report.Header(Padded(Tr("cause"), 20) + Padded(Tr("attempts"), 9) + Tr("first-pass failures"),
                  {{"cause"}, {"attempts"}, {"first_pass_failures"}});
    for (const records::CauseCount& c : tally.Finish()) {
        report.Row([&] { return Padded(c.cause, 20) + Padded(std::to_string(c.attempts), 9) +
                                std::to_string(c.first_pass_failures); },
                   [&] {
                       return json{{"schema_version", records::kSchemaVersion},
                                   {"cause", c.cause},
                                   {"attempts", c.attempts},
                                   {"first_pass_failures", c.first_pass_failures}};
                   },
                   [&] { return std::vector<Cell>{{c.cause}, Number(c.attempts), Number(c.first_pass_failures)}; });
        // The tally is already complete, so stopping here only saves writing rows that Output
        // would discard.
        if (report.failed()) break;
    }
    return report.Finish(kExitSuccess);
}

int RunRecordsRepeats(const RecordsOptions& options, ReadOptions read) {
    char separator = ',';
    if (!CheckReadOptions(read, separator)) return kExitUsage;
    int code = kExitSuccess;
    auto store = OpenForReading(options, code);
    if (!store) return code;
    Report report(read.format, read.csv, separator);
    // Printed before the scan because rows follow as they are found, unlike in the yield and
    // causes reports. A run that finds no repeats therefore still has its header.
    report.Header(Padded(Tr("serial"), 12) + Padded(Tr("writes"), 7) + Padded(Tr("attempts"), 9) +
                      Padded(Tr("first written (UTC)"), 24) + Padded(Tr("last written (UTC)"), 24) +
                      Padded(Tr("images"), 20) + Tr("stations"),
                  {{"serial"}, {"writes"}, {"attempts"}, {"first_write"}, {"last_write"}, {"images"}, {"stations"}});
    RepeatJson repeat_json;
    records::RepeatFinder finder([&](const records::RepeatedSerial& r) {
        // The explicit return type hands on the kept object by reference; without it the lambda
        // would copy the whole object for each row.
        report.Row([&] { return RepeatTableLine(r); }, [&]() -> const json& { return repeat_json.Of(r); },
                   [&] { return RepeatCsvCells(r); });
        return !report.failed();
    });
    std::string error;
    const bool read_all = store->ScanAttempts(
        records::AttemptOrder::Device, read.filter,
        [&](const records::AttemptRow& row) { return finder.Add(row) && !Cancelled(options); }, error);
    // Ends through Finish because the header and perhaps some rows are already out: they are
    // flushed and a write failure is still reported. The finder is finished only after a scan that
    // was neither stopped nor failed.
    if (const auto ended = ScanEnd(options, read_all, error)) return report.Finish(*ended);
    finder.Finish();
    return report.Finish(kExitSuccess);
}

}  // namespace ff::cli

#include "cli/console.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "cli/translate.h"
#include "link/text.h"
#include "link/text_catalog.h"

namespace ff::cli {

// The whole seconds go through gmtime_r, which fills a local struct and so can be called from
// several threads; the milliseconds are the remainder modulo 1000, padded to three digits, so 7 ms
// gives ".007Z".
std::string IsoTimeNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char full[48];
    std::snprintf(full, sizeof full, "%s.%03dZ", text, static_cast<int>(ms.count()));
    return full;
}

namespace {

constexpr const char* kRed = "\x1b[31m";
constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kReset = "\x1b[0m";

// Asked anew at each drawing, so a resized window counts from the next one. Falls back to 80 where
// standard output is no terminal or reports a width of 0.
int TerminalColumns() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// The same warning again: what a repeated line would say, compared by its values.
bool SameJobLine(const ff::WorkerLine& a, const ff::WorkerLine& b) {
    return a.kind == b.kind && a.sector == b.sector && a.erase == b.erase && a.ok == b.ok && a.detail == b.detail &&
           a.count == b.count && a.reply == b.reply;
}

// The JSON fields of a worker line's values.
nlohmann::json WorkerLineFields(const ff::WorkerLine& line) {
    nlohmann::json fields = {{"line_kind", WorkerLineKindName(line.kind)}};
    if (line.sector) fields["sector"] = *line.sector;
    if (line.block) {
        fields["block"] = *line.block;
        fields["blocks"] = line.blocks;
    }
    return fields;
}

}  // namespace

// Colour needs terminal mode as well as the caller's wish, so escape codes stay out of pipes and
// JSON.
Console::Console(OutputMode mode, Verbosity verbosity, bool colour)
    : mode_(mode), verbosity_(verbosity), colour_(colour && mode == OutputMode::Terminal) {}

Console::~Console() {
    if (log_file_ != nullptr) std::fclose(log_file_);
}

bool Console::OpenLogFile(const std::filesystem::path& path, std::string& error) {
    // Opened without blocking, so that a FIFO with no reader cannot hold the program, and
    // looked at before anything is written.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = Fill(Tr("cannot open log file %1: %2"), {PrintableText(path.string()), std::strerror(errno)});
        return false;
    }
    struct stat st {};
    // Checks the opened descriptor, not the path, so the file examined is the very one written to
    // later.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = Fill(Tr("log file %1 is not a regular file"), {PrintableText(path.string())});
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::lock_guard lock(mutex_);
    // From here the stream owns the descriptor and the destructor's fclose closes both; only when
    // fdopen fails must it be closed by hand.
    log_file_ = ::fdopen(fd, "a");
    if (log_file_ == nullptr) {
        ::close(fd);
        error = Fill(Tr("cannot open log file %1: %2"), {PrintableText(path.string()), std::strerror(errno)});
        return false;
    }
    log_path_ = path;
    return true;
}

void Console::SendEventsTo(std::unique_ptr<JournalSink> journal) {
    std::lock_guard lock(mutex_);
    journal_ = std::move(journal);
}

// Neither failure is ever cleared, so asking once at the end is enough. A failed journal write is
// reported in standard output's place.
std::optional<std::string> Console::OutputFailure() const {
    std::lock_guard lock(mutex_);
    if (stdout_failure_) return stdout_failure_;
    return log_failure_;
}

// Flushes after each line, and stops for good after the first failure. A line of no device has "-"
// where the label would be, which keeps the columns in place.
void Console::WriteLogFile(const DeviceTag& device, const std::string& line) {
    if (log_file_ == nullptr || log_failure_) return;
    const std::string text = IsoTimeNow() + ' ' + (device.empty() ? "-" : PrintableText(device.Label())) + ' ' +
                             PrintableText(line) + '\n';
    if (std::fputs(text.c_str(), log_file_) < 0 || std::fflush(log_file_) != 0) {
        log_failure_ = Fill(Tr("cannot write the log file %1: %2"), {PrintableText(log_path_.string()), std::strerror(errno)});
    }
}

// Unlike the log file, a failed stream is tried again on the next call, hence the clearerr. Only
// the first failure of standard output is kept; one of standard error is not recorded.
void Console::Print(std::FILE* stream, const std::string& text) {
    if (std::fputs(text.c_str(), stream) < 0 || std::fflush(stream) != 0) {
        if (stream == stdout && !stdout_failure_) {
            stdout_failure_ = Fill(Tr("cannot write the standard output: %1"), {std::strerror(errno)});
        }
        std::clearerr(stream);
    }
}

void Console::EraseBars() {
    // Needed because terminals read a count of 0 as 1: the cursor would go up a line and wipe
    // ordinary text.
    if (bars_drawn_ == 0) return;
    Print(stdout, "\x1b[" + std::to_string(bars_drawn_) + "A\x1b[J");
    bars_drawn_ = 0;
}

// Takes the bars away, prints, and draws them again below. Since Print flushes each time, the
// order also holds when the line goes to standard error and the bars to standard output.
void Console::PrintLine(std::FILE* stream, const std::string& line, const char* colour) {
    if (mode_ == OutputMode::Terminal) EraseBars();
    Print(stream, colour_ && colour != nullptr ? colour + line + kReset + "\n" : line + "\n");
    if (mode_ == OutputMode::Terminal) DrawBars();
}

void Console::DrawBars() {
    // Each bar stays within one line of the terminal as it is now, so that erasing them
    // before the next line moves up exactly as many lines as were drawn.
    const int columns = std::max(TerminalColumns(), 12);
    const int label_width = std::min(18, columns / 3);
    // The 9 is " [", "] ", three digits, "%" and one spare column. At 80 columns the label takes
    // 18 and the bar 53, 79 in all; 42% fills 42 * 53 / 100 = 22 of them.
    const int bar_width = std::max(columns - label_width - 9, 1);
    for (const auto& [label, percent] : progress_) {
        // Above 100 the count of dots below would turn negative and become a huge size.
        const int shown = std::min(percent, 100);
        const int filled = shown * bar_width / 100;
        std::string name = PrintableText(label);
        name.resize(static_cast<std::size_t>(label_width), ' ');
        Print(stdout, name + " [" + std::string(static_cast<std::size_t>(filled), '#') +
                          std::string(static_cast<std::size_t>(bar_width - filled), '.') + "] " +
                          (shown < 100 ? (shown < 10 ? "  " : " ") : "") + std::to_string(shown) + "%\n");
    }
    bars_drawn_ = static_cast<int>(progress_.size());
}

void Console::PrintEvent(const std::string& type, const DeviceTag& device, nlohmann::json fields, bool detail) {
    fields["event"] = type;
    fields["serial"] = device.serial;
    fields["port"] = device.port;
    fields["time"] = IsoTimeNow();
    fields["schema_version"] = kEventSchemaVersion;
    const std::string line = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!journal_) return Print(stdout, line + "\n");
    std::string error;
    if (!journal_->Send(JournalEntry(fields, line, detail), error) && !stdout_failure_) {
        stdout_failure_ = Fill(Tr("cannot write to the journal: %1"), {error});
    }
}

void Console::PrintLog(const DeviceTag& device, const std::string& line, Verbosity least, const nlohmann::json& extra) {
    std::lock_guard lock(mutex_);
    WriteLogFile(device, line);
    if (verbosity_ < least) return;
    if (mode_ == OutputMode::Json) {
        nlohmann::json fields = extra;
        fields["text"] = line;
        return PrintEvent("log", device, std::move(fields), least == Verbosity::Verbose);
    }
    PrintLine(stdout, PrintableText(device.empty() ? line : "[" + device.Label() + "] " + line));
}

void Console::Log(const DeviceTag& device, const std::string& line) { PrintLog(device, line, Verbosity::Normal); }

void Console::Detail(const DeviceTag& device, const std::string& line) {
    PrintLog(device, line, Verbosity::Verbose);
}

void Console::WorkerLine(const DeviceTag& device, const ff::WorkerLine& line, const std::string& text) {
    const WorkerLineWeight weight = WeightOf(line);
    bool repeated = false;
    {
        std::lock_guard lock(mutex_);
        if (weight == WorkerLineWeight::Sector) {
            last_job_line_.erase(device.Label());
        } else if (weight == WorkerLineWeight::Job) {
            const auto [last, fresh] = last_job_line_.try_emplace(device.Label(), line);
            repeated = !fresh && SameJobLine(last->second, line);
            last->second = line;
        }
    }
    const nlohmann::json fields = WorkerLineFields(line);
    if (weight == WorkerLineWeight::Block) return PrintLog(device, text, Verbosity::Verbose, fields);
    // In JSON (a station's journal) a line per sector is a detail, and so is a warning repeated
    // within a sector: a protected sector answers each of its blocks with the same one.
    if (mode_ == OutputMode::Json && (weight == WorkerLineWeight::Sector || repeated)) {
        return PrintLog(device, text, Verbosity::Verbose, fields);
    }
    PrintLog(device, text, Verbosity::Normal, fields);
}

void Console::JobWarning(const DeviceTag& device, const ff::WorkerLine& line, const std::string& text) {
    Report(device, true, text, nullptr, WorkerLineFields(line));
}

void Console::Report(const DeviceTag& device, bool is_error, const std::string& text, const char* cause,
                     const nlohmann::json& extra) {
    std::lock_guard lock(mutex_);
    WriteLogFile(device, is_error ? "error: " + text : text);
    if (!is_error && verbosity_ == Verbosity::Quiet) return;
    if (mode_ == OutputMode::Json) {
        nlohmann::json fields = {{"kind", is_error ? "error" : "information"}, {"text", text}};
        if (cause != nullptr) fields["cause"] = cause;
        fields.update(extra);
        return PrintEvent("report", device, std::move(fields));
    }
    PrintLine(is_error ? stderr : stdout,
              PrintableText((device.empty() ? "" : "[" + device.Label() + "] ") + (is_error ? "error: " : "") + text),
              is_error ? kRed : nullptr);
}

void Console::Progress(const DeviceTag& device, int percent) {
    std::lock_guard lock(mutex_);
    if (verbosity_ == Verbosity::Quiet) return;
    // Starting at -1 lets a first value of 0 be shown.
    auto [it, inserted] = progress_.try_emplace(device.Label(), -1);
    if (percent <= it->second) return;
    it->second = percent;
    switch (mode_) {
        case OutputMode::Json:
            // Every step only when verbose; else one event per tens crossed, as plain lines.
            if (auto [tens, fresh] = printed_tens_.try_emplace(device.Label(), -1);
                verbosity_ == Verbosity::Verbose || percent / 10 > tens->second) {
                tens->second = percent / 10;
                PrintEvent("progress", device, {{"percent", percent}});
            }
            break;
        case OutputMode::Terminal:
            EraseBars();
            DrawBars();
            break;
        case OutputMode::Plain:
            // One line per tens crossed, so a pipe is not flooded.
            if (auto [tens, fresh] = printed_tens_.try_emplace(device.Label(), -1); percent / 10 > tens->second) {
                // With 0, 7, 12, 35 the lines printed are 0, 12 and 35: 7 is still in the first
                // ten, and skipped tens are not made up for.
                tens->second = percent / 10;
                Print(stdout, "[" + PrintableText(device.Label()) + "] progress " + std::to_string(percent) + "%\n");
            }
            break;
    }
}

// Dropped in the other modes, and neither verbosity nor the log file plays a part.
void Console::Event(const std::string& type, const DeviceTag& device, nlohmann::json fields) {
    std::lock_guard lock(mutex_);
    if (mode_ == OutputMode::Json) PrintEvent(type, device, std::move(fields));
}

// Unlike Note, not silenced by quiet, since it carries the result the user asked for.
void Console::Say(const std::string& text) {
    std::lock_guard lock(mutex_);
    WriteLogFile({}, text);
    if (mode_ != OutputMode::Json) PrintLine(stdout, PrintableText(text));
}

// A bad outcome is red but still goes to standard output, as it is a result and not an error
// message.
void Console::Summary(const std::string& text, bool good) {
    std::lock_guard lock(mutex_);
    WriteLogFile({}, text);
    if (mode_ != OutputMode::Json) PrintLine(stdout, PrintableText(text), good ? kGreen : kRed);
}

void Console::Note(const std::string& text) {
    std::lock_guard lock(mutex_);
    WriteLogFile({}, text);
    if (mode_ != OutputMode::Json && verbosity_ != Verbosity::Quiet) PrintLine(stdout, PrintableText(text));
}

void Console::LogFileOnly(const std::string& text) {
    std::lock_guard lock(mutex_);
    WriteLogFile({}, text);
}

}  // namespace ff::cli

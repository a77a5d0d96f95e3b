#include "cli/console.h"

#include <chrono>
#include <ctime>

namespace ff::cli {

std::string IsoTimeNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm local{};
    localtime_r(&t, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    char full[48];
    std::snprintf(full, sizeof full, "%s.%03d", text, static_cast<int>(ms.count()));
    return full;
}

Console::Console(OutputMode mode, const std::optional<std::filesystem::path>& log_file)
    : mode_(mode) {
    if (log_file) {
        log_file_.open(*log_file, std::ios::app);
        log_file_failed_ = !log_file_;
    }
}

void Console::WriteLogFile(const std::string& serial, const std::string& line) {
    if (!log_file_.is_open()) return;
    log_file_ << IsoTimeNow() << ' ' << (serial.empty() ? "-" : serial) << ' ' << line << '\n';
    log_file_.flush();
}

void Console::PrintAboveBars(std::FILE* stream, const std::string& line) {
    if (mode_ == OutputMode::Terminal && bars_drawn_ > 0) {
        std::fprintf(stdout, "\x1b[%dA\x1b[J", bars_drawn_);  // remove the bars, print, redraw
        bars_drawn_ = 0;
        std::fflush(stdout);
    }
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
    if (mode_ == OutputMode::Terminal) DrawBars();
}

void Console::DrawBars() {
    for (const auto& [serial, percent] : progress_) {
        constexpr int kWidth = 40;
        const int filled = std::min(percent, 100) * kWidth / 100;
        std::fprintf(stdout, "%-10s [%s%s] %3d%%\n", serial.c_str(), std::string(filled, '#').c_str(),
                     std::string(kWidth - filled, '.').c_str(), std::min(percent, 100));
    }
    bars_drawn_ = static_cast<int>(progress_.size());
    std::fflush(stdout);
}

void Console::PrintEvent(const std::string& type, const std::string& serial, nlohmann::json fields) {
    fields["event"] = type;
    fields["serial"] = serial;
    fields["time"] = IsoTimeNow();
    std::printf("%s\n", fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::fflush(stdout);
}

void Console::Log(const std::string& serial, const std::string& line) {
    std::lock_guard lock(mutex_);
    WriteLogFile(serial, line);
    if (mode_ == OutputMode::Json) return PrintEvent("log", serial, {{"text", line}});
    PrintAboveBars(stdout, serial.empty() ? line : "[" + serial + "] " + line);
}

void Console::Report(const std::string& serial, bool is_error, const std::string& text) {
    std::lock_guard lock(mutex_);
    WriteLogFile(serial, is_error ? "error: " + text : text);
    if (mode_ == OutputMode::Json) {
        return PrintEvent("report", serial, {{"kind", is_error ? "error" : "information"}, {"text", text}});
    }
    PrintAboveBars(is_error ? stderr : stdout,
                   (serial.empty() ? "" : "[" + serial + "] ") + (is_error ? "error: " : "") + text);
}

void Console::Progress(const std::string& serial, int percent) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = progress_.try_emplace(serial, -1);
    if (percent <= it->second) return;
    it->second = percent;
    switch (mode_) {
        case OutputMode::Json:
            PrintEvent("progress", serial, {{"percent", percent}});
            break;
        case OutputMode::Terminal:
            if (bars_drawn_ > 0) std::fprintf(stdout, "\x1b[%dA\x1b[J", bars_drawn_);
            DrawBars();
            break;
        case OutputMode::Plain:
            // One line per tens crossed, so a pipe is not flooded.
            if (auto [tens, fresh] = printed_tens_.try_emplace(serial, -1); percent / 10 > tens->second) {
                tens->second = percent / 10;
                std::printf("[%s] progress %d%%\n", serial.c_str(), percent);
                std::fflush(stdout);
            }
            break;
    }
}

void Console::Event(const std::string& type, const std::string& serial, nlohmann::json fields) {
    std::lock_guard lock(mutex_);
    if (mode_ == OutputMode::Json) PrintEvent(type, serial, std::move(fields));
}

void Console::Say(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (mode_ == OutputMode::Json) return;
    PrintAboveBars(stdout, text);
}

}  // namespace ff::cli

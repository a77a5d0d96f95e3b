/*
 * Turns one board state into the text a metrics scrape reads. Each family is opened by its help
 * and type lines, then its samples are appended to the same string, so the order of the statements
 * is the order of the output. Text from the state goes through the label escaping and doubles
 * through one number format. Nothing is kept between calls.
 */
#include "live/metrics.h"

#include <cstdio>
#include <string_view>

namespace ff::live {
namespace {

// A label value with backslash, double quote and line feed escaped, as the format asks.
std::string LabelValue(std::string_view text) {
    // One pass over the input, so a backslash added by an escape is never escaped again: a"b comes
    // out as a\"b.
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string LabelsText(const WriteLabels& labels) {
    return "{result=\"" + LabelValue(labels.result) + "\",stage=\"" + LabelValue(labels.stage) + "\"}";
}

// Seventeen significant digits let a double be read back exactly, at the price of 0.1 printing as
// 0.10000000000000001. Bucket bounds pass through here too, so another precision could change
// their `le` labels and start new series.
std::string Number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// `help` is written unescaped, so it must hold no line feed or backslash.
void Family(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

}  // namespace

std::string MetricsTextOf(const BoardState& s) {
    std::string out;
    Family(out, "flashfeeder_writes_total", "counter", "Devices worked on, by how the write ended and at which stage.");
    for (const auto& [labels, count] : s.writes) {
        out += "flashfeeder_writes_total" + LabelsText(labels) + " " + std::to_string(count) + '\n';
    }

    Family(out, "flashfeeder_outcomes_total", "counter", "Devices worked on, by the cause of how they ended.");
    for (const auto& [cause, count] : s.causes) {
        out += "flashfeeder_outcomes_total{cause=\"" + LabelValue(cause) + "\"} " + std::to_string(count) + '\n';
    }

    Family(out, "flashfeeder_write_duration_seconds", "histogram", "Time from identification to the end of a begun write.");
    // Buckets are printed as they stand, with no summing here. The format wants each to include
    // the smaller ones, so that has to hold where they are filled.
    for (std::size_t i = 0; i < std::size(DurationHistogram::kBounds); ++i) {
        out += "flashfeeder_write_duration_seconds_bucket{le=\"" + Number(DurationHistogram::kBounds[i]) + "\"} " +
               std::to_string(s.durations.buckets[i]) + '\n';
    }
    // The format requires the +Inf bucket to equal _count, so both print the same field.
    out += "flashfeeder_write_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(s.durations.count) + '\n';
    out += "flashfeeder_write_duration_seconds_sum " + Number(s.durations.sum) + '\n';
    out += "flashfeeder_write_duration_seconds_count " + std::to_string(s.durations.count) + '\n';

    Family(out, "flashfeeder_devices_writing", "gauge", "Devices being identified, written or confirmed now.");
    out += "flashfeeder_devices_writing " + std::to_string(s.DevicesWriting()) + '\n';

    // With no value the whole family is left out; a 0 would read as an empty queue.
    if (s.records_waiting) {
        Family(out, "flashfeeder_records_waiting", "gauge", "Records kept on the station and not yet forwarded.");
        out += "flashfeeder_records_waiting " + std::to_string(*s.records_waiting) + '\n';
    }

    Family(out, "flashfeeder_last_result_timestamp_seconds", "gauge",
           "When the last device's write ended, in seconds since 1970; the program's start before any.");
    // Dividing as a double keeps the milliseconds: 1500 gives 1.5, not 1.
    out += "flashfeeder_last_result_timestamp_seconds " +
           Number(static_cast<double>(s.last_result_ms.value_or(s.started_ms)) / 1000.0) + '\n';

    Family(out, "flashfeeder_start_time_seconds", "gauge", "When the program started, in seconds since 1970.");
    out += "flashfeeder_start_time_seconds " + Number(static_cast<double>(s.started_ms) / 1000.0) + '\n';

    Family(out, "flashfeeder_build_info", "gauge", "The program's version and the image it writes; always 1.");
    // Samples carry only numbers, so the versions travel as labels. Without an image its two
    // labels are empty, but the line is still written.
    out += "flashfeeder_build_info{version=\"" + LabelValue(s.facts.program_version) + "\",image_version=\"" +
           LabelValue(s.image ? s.image->version : "") + "\",image_sha256=\"" +
           LabelValue(s.image ? s.image->sha256 : "") + "\"} 1\n";
    return out;
}

}  // namespace ff::live

/*
 * Fills the server options from settings read through a lookup function. Numeric settings come
 * from a table of ranges and are checked before they are applied; host names are split, checked
 * one by one and appended. The first value that does not fit ends the work with an error, and what
 * was applied before it stays in the options.
 */
#include "live/serve_settings.h"

#include "live/host_check.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace ff::live {
namespace {

// At most nine digits, so the value cannot exceed 999999999 and the sum never overflows. Signs,
// spaces and longer texts give nothing, even when the extra digits are leading zeros.
std::optional<std::uint64_t> WholeNumber(std::string_view text) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

// Names separated by commas or spaces.
std::vector<std::string> Names(std::string_view text) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < text.size()) {
        // Without a further separator the search gives npos, which the minimum turns into the end
        // of the text. For "a, b" the space right after the comma yields an empty piece, which is
        // skipped, leaving a and b.
        const std::size_t end = std::min(text.find_first_of(", ", at), text.size());
        if (end > at) names.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

// `apply` stores the number without checks of its own, so it must run only after the range test.
struct NumberSetting {
    const char* name;
    std::uint64_t low;
    std::uint64_t high;
    std::function<void(ServerOptions&, std::uint64_t)> apply;
};

}  // namespace

bool ApplyServeSettings(const SettingLookup& lookup, ServerOptions& options, std::string& error) {
    using std::chrono::seconds;
    const NumberSetting numbers[] = {
        {"FLASHFEEDER_SERVE_HEADER_BYTES", 4096, 1024 * 1024,
         [](ServerOptions& o, std::uint64_t v) { o.max_header_bytes = v; }},
        {"FLASHFEEDER_SERVE_CONNECTIONS", 8, 65536, [](ServerOptions& o, std::uint64_t v) { o.max_connections = v; }},
        {"FLASHFEEDER_SERVE_CLIENT_CONNECTIONS", 1, 65536,
         [](ServerOptions& o, std::uint64_t v) { o.max_connections_per_client = v; }},
        {"FLASHFEEDER_SERVE_REQUEST_SECONDS", 1, 3600,
         [](ServerOptions& o, std::uint64_t v) { o.request_deadline = seconds(v); }},
        {"FLASHFEEDER_SERVE_IDLE_SECONDS", 1, 3600,
         [](ServerOptions& o, std::uint64_t v) { o.idle_timeout = seconds(v); }},
        {"FLASHFEEDER_SERVE_EVENT_STREAMS", 1, 1024,
         [](ServerOptions& o, std::uint64_t v) { o.max_event_clients = v; }},
    };
    for (const NumberSetting& setting : numbers) {
        const char* text = lookup(setting.name);
        if (text == nullptr || *text == '\0') continue;
        const auto value = WholeNumber(text);
        // Both ends are allowed: for FLASHFEEDER_SERVE_CONNECTIONS 8 and 65536 pass, 7 and 65537
        // do not.
        if (!value || *value < setting.low || *value > setting.high) {
            error = std::string(setting.name) + ": not a whole number from " + std::to_string(setting.low) + " to " +
                    std::to_string(setting.high) + ": " + text;
            return false;
        }
        setting.apply(options, *value);
    }
    if (const char* hosts = lookup("FLASHFEEDER_SERVE_HOSTS"); hosts != nullptr) {
        for (std::string& name : Names(hosts)) {
            // Only the check uses the normalised form; the name is stored as it was written, since
            // HostCheck accepts any case.
            if (!HostNameOf(name)) {
                error = "FLASHFEEDER_SERVE_HOSTS: not a host name or address: " + name;
                return false;
            }
            options.host_names.push_back(std::move(name));
        }
    }
    return true;
}

}  // namespace ff::live

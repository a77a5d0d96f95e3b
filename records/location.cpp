/*
 * Decides where a run's records go, from the option, the program's variable or a default path.
 * ResolveRecordsLocation sorts the text into off, file or central, and has CheckUrl test a URL
 * before accepting it. URLs put into error texts pass through MaskUrl, and libpq's own message
 * through MaskUrlIn, as either may carry a password. Nothing is opened or connected to here.
 */
#include "records/location.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>

namespace ff::records {
namespace {

bool IsCentralUrl(const std::string& text) {
    return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

// libpq's own parser decides what a connection URL may hold.
bool CheckUrl(const std::string& url, std::string& error) {
    char* message = nullptr;
    // Returns null on failure and may set message, which is then ours to free. On success the
    // options must be freed with PQconninfoFree.
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &message);
    if (options == nullptr) {
        std::string why = message != nullptr ? message : "out of memory";
        PQfreemem(message);
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        error = "bad records database URL " + MaskUrl(url) + ": " + MaskUrlIn(why, url);
        return false;
    }
    // libpq checks values only when it connects; a port that is no number is a bad URL now.
    std::string bad_port;
    // The array ends at an entry with a null keyword. A value is null where the URL does not set
    // it.
    for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (o->val == nullptr || std::string(o->keyword) != "port") continue;
        const std::string ports = o->val;
        // Commas are allowed because a URL with several hosts has a list of ports, such as
        // 5432,5433. The text is copied, so it is still there after the options are freed.
        if (ports.empty() || ports.find_first_not_of("0123456789,") != std::string::npos) bad_port = ports;
    }
    PQconninfoFree(options);
    if (!bad_port.empty()) {
        error = "bad records database URL " + MaskUrl(url) + ": port \"" + bad_port + "\" is no number";
        return false;
    }
    return true;
}

}  // namespace

std::optional<std::filesystem::path> DefaultRecordsFile() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    std::filesystem::path folder;
    // A relative or empty value is passed over in favour of HOME, so the default path does not
    // depend on the working directory.
    if (data_home != nullptr && data_home[0] == '/') {
        folder = data_home;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        folder = std::filesystem::path(home) / ".local" / "share";
    } else {
        return std::nullopt;
    }
    return folder / "flashfeeder" / "records.sqlite";
}

bool ResolveRecordsLocation(const std::optional<std::string>& option, RecordsLocation& location,
                            std::string& error) {
    std::string text;
    if (option) {
        if (option->empty()) {
            error = "records: an empty --records names nothing (use FILE, postgresql://... or off)";
            return false;
        }
        text = *option;
    } else if (const char* variable = ReadProgramVariable(ProgramVariable::Records); variable != nullptr && variable[0] != '\0') {
        text = variable;
    }
    // Clears the whole struct, its cancel check included, so a caller sets `cancelled` after this
    // call.
    location = {};
    if (text == "off") {
        location.kind = RecordsLocation::Kind::Off;
        return true;
    }
    if (!text.empty() && !IsCentralUrl(text)) {
        // Anything else with a scheme is refused here; otherwise a mistyped one would be taken as
        // a file name.
        if (text.find("://") != std::string::npos) {
            error = "records: " + MaskUrl(text) + " is no postgresql:// URL and no file name";
            return false;
        }
        location.kind = RecordsLocation::Kind::File;
        location.file = text;
        return true;
    }
    // Worked out for a central URL too, since the station keeps its own file beside it. Without a
    // folder, a valid URL is refused as well.
    const auto file = DefaultRecordsFile();
    if (!file) {
        error = "records: no folder for the station's records (set XDG_DATA_HOME or HOME, or use --records FILE)";
        return false;
    }
    location.file = *file;
    if (text.empty()) {
        location.kind = RecordsLocation::Kind::File;
        return true;
    }
    if (!CheckUrl(text, error)) return false;
    location.kind = RecordsLocation::Kind::Central;
    location.central_url = text;
    return true;
}

std::string MaskUrlIn(std::string text, const std::string& url) {
    // An empty search text is found at every position, so the loop below would not end.
    if (url.empty()) return text;
    const std::string masked = MaskUrl(url);
    // The search goes on behind the replacement, so masked text is not looked at again.
    for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at + masked.size())) {
        text.replace(at, url.size(), masked);
    }
    return text;
}

std::string MaskUrl(const std::string& url) {
    std::string masked = url;
    const auto scheme = masked.find("://");
    if (scheme != std::string::npos) {
        const auto authority = scheme + 3;
        const auto end = masked.find_first_of("/?#", authority);
        // The last @ before the path or query ends the user part, so a password may hold an @
        // itself: u:a@b@h/db becomes u:***@h/db.
        const auto at = masked.rfind('@', end == std::string::npos ? std::string::npos : end);
        if (at != std::string::npos && at >= authority) {
            // The first colon ends the user name. In u@h:5432 the colon comes after the @ and
            // belongs to the port, so nothing is replaced.
            const auto colon = masked.find(':', authority);
            if (colon != std::string::npos && colon < at) masked.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // Handles every password= in the text, each value running up to the next & or space, or to the
    // end.
    for (std::size_t from = 0;;) {
        const auto key = masked.find("password=", from);
        if (key == std::string::npos) break;
        const auto value = key + 9;
        const auto end = masked.find_first_of("& ", value);
        masked.replace(value, (end == std::string::npos ? masked.size() : end) - value, "***");
        // Moves on past the three stars; starting again from the same place would find the same
        // key forever.
        from = value + 3;
    }
    return masked;
}

}  // namespace ff::records

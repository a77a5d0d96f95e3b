/*
 * Builds journal entries from JSON events and sends them to the systemd journal. JournalEntry
 * takes an event and its finished line, gets the priority from EventPriority and adds a field for
 * each listed key that has a value; the sink from SystemJournal delivers the list.
 * StandardOutputIsJournal tells a caller whether that route fits its output.
 */
#include "cli/journal.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace ff::cli {
namespace {

class LibsystemdJournal final : public JournalSink {
public:
    bool Send(const std::vector<std::string>& fields, std::string& error) override {
        std::vector<iovec> parts;
        parts.reserve(fields.size());
        // The parts point into `fields` without copying, so the strings must stay unchanged until
        // the call returns. iovec has no const pointer, hence the cast.
        for (const std::string& f : fields) parts.push_back({const_cast<char*>(f.data()), f.size()});
        const int r = sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
        // The error comes back as a negated errno value, not in errno itself.
        if (r < 0) error = std::strerror(-r);
        return r >= 0;
    }
};

bool IsFailure(const nlohmann::json& event) {
    // An event without an integer exit code counts as no failure, so EventPriority gives such an
    // `info` event NOTICE.
    const auto code = event.find("exit_code");
    return code != event.end() && code->is_number_integer() && code->get<int>() != 0;
}

std::string TextOf(const nlohmann::json& value) {
    // A string goes out bare, where dump would quote it. The replace handler substitutes invalid
    // UTF-8, on which dump would otherwise throw.
    return value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::unique_ptr<JournalSink> SystemJournal() { return std::make_unique<LibsystemdJournal>(); }

bool StandardOutputIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0) return false;
    // Child processes inherit the variable even when their output is redirected, so only a match
    // of both numbers with the open descriptor counts.
    return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

int EventPriority(const nlohmann::json& event, bool detail) {
    if (detail) return kPriorityDebug;
    const std::string type = event.value("event", "");
    if (type == "result" || type == "info") return IsFailure(event) ? kPriorityError : kPriorityNotice;
    if (type == "selftest") return event.value("result", "") == "OK" ? kPriorityNotice : kPriorityError;
    if (type == "report" && event.value("kind", "") == "error") return kPriorityError;
    return kPriorityInfo;
}

std::vector<std::string> JournalEntry(const nlohmann::json& event, const std::string& line, bool detail) {
    std::vector<std::string> fields{"MESSAGE=" + line, "PRIORITY=" + std::to_string(EventPriority(event, detail)),
                                    "SYSLOG_IDENTIFIER=flashfeeder-cli"};
    static const std::vector<std::pair<const char*, const char*>> kFields = {
        {"serial", "FLASHFEEDER_SERIAL"},       {"port", "FLASHFEEDER_PORT"},
        {"result", "FLASHFEEDER_RESULT"},       {"record_id", "FLASHFEEDER_RECORD_ID"},
        {"image_sha256", "FLASHFEEDER_IMAGE_SHA256"}, {"event", "FLASHFEEDER_EVENT"},
        {"cause", "FLASHFEEDER_CAUSE"},         {"device_status", "FLASHFEEDER_DEVICE_STATUS"}};
    for (const auto& [key, name] : kFields) {
        const auto value = event.find(key);
        if (value == event.end() || value->is_null()) continue;
        const std::string text = TextOf(*value);
        if (!text.empty()) fields.push_back(std::string(name) + "=" + text);
    }
    return fields;
}

}  // namespace ff::cli

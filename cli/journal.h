#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ff::cli {

// Where native journal entries go. One entry is a list of `NAME=value` fields; false when it
// could not be delivered, with the reason in `error`.
class JournalSink {
public:
    virtual ~JournalSink() = default;
    virtual bool Send(const std::vector<std::string>& fields, std::string& error) = 0;
};

// The system journal, through libsystemd.
std::unique_ptr<JournalSink> SystemJournal();

// True when standard output is the journal's stream, as systemd tells a service in
// JOURNAL_STREAM ("DEVICE:INODE" of the stream it connected).
bool StandardOutputIsJournal();

// syslog priorities the entries carry.
inline constexpr int kPriorityError = 3;
inline constexpr int kPriorityNotice = 5;
inline constexpr int kPriorityInfo = 6;
inline constexpr int kPriorityDebug = 7;

// The priority of one JSON event: a good result NOTICE, a failed one and an error ERR, a line of
// fine detail (a block written) DEBUG, anything else INFO.
int EventPriority(const nlohmann::json& event, bool detail);

// The journal entry of one JSON event: MESSAGE (the JSON line itself, as standard output would
// carry it), PRIORITY, SYSLOG_IDENTIFIER and the FLASHFEEDER_* fields the event has.
std::vector<std::string> JournalEntry(const nlohmann::json& event, const std::string& line, bool detail);

}  // namespace ff::cli

#pragma once

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "cli/journal.h"

namespace ff::testing_support {

// Keeps what sd_journal_sendv would receive. Like journald it accepts only NAME=value fields
// whose names are upper-case letters, digits and underscores, not beginning with one, at most 64
// long; and like the library when no journal listens, it can refuse every entry.
class FakeJournal final : public cli::JournalSink {
public:
    struct Shared {
        std::vector<std::vector<std::string>> entries;
        bool listening = true;
    };
    explicit FakeJournal(Shared& shared) : shared_(shared) {}
    bool Send(const std::vector<std::string>& fields, std::string& error) override {
        static const std::regex kName("[A-Z0-9][A-Z0-9_]{0,63}");
        for (const std::string& f : fields) {
            const auto equals = f.find('=');
            if (equals == std::string::npos || !std::regex_match(f.substr(0, equals), kName)) {
                error = std::strerror(EINVAL);
                return false;
            }
        }
        if (!shared_.listening) {
            error = std::strerror(ENOENT);  // no journal socket
            return false;
        }
        shared_.entries.push_back(fields);
        return true;
    }

private:
    Shared& shared_;
};

inline std::string Field(const std::vector<std::string>& entry, const std::string& name) {
    for (const std::string& f : entry) {
        if (f.rfind(name + "=", 0) == 0) return f.substr(name.size() + 1);
    }
    return "<none>";
}

}  // namespace ff::testing_support

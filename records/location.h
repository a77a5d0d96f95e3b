#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "link/environment.h"
#include "records/record.h"

namespace ff::records {

// Where the records of this run go, as --records or FLASHFEEDER_RECORDS say.
struct RecordsLocation {
    enum class Kind { Off, File, Central };
    Kind kind = Kind::File;
    std::filesystem::path file;  // the station's own store; kept with Central too
    std::string central_url;     // postgresql://... (Central only)
    CancelCheck cancelled;       // ends every wait of the stores opened here; never, when empty
};

inline constexpr const char* kRecordsVariable = NameOf(ProgramVariable::Records);

// The station's store when none is named: $XDG_DATA_HOME/flashfeeder/records.sqlite, else
// ~/.local/share/flashfeeder/records.sqlite. Nothing when neither variable gives a folder.
std::optional<std::filesystem::path> DefaultRecordsFile();

// "off", a postgresql:// or postgres:// URL, or a file path. `option` is the command-line value;
// without one the variable, then the default file (an empty variable counts as none). A
// malformed URL, and an empty option, are refused here, before any work starts; false with the
// reason.
bool ResolveRecordsLocation(const std::optional<std::string>& option, RecordsLocation& location,
                            std::string& error);

// The URL with its password replaced by "***", in the user part and in a password= parameter.
std::string MaskUrl(const std::string& url);
// `text` (a library's message) with every copy of `url` in it masked.
std::string MaskUrlIn(std::string text, const std::string& url);

}  // namespace ff::records

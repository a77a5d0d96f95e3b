#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ff::records {

// Who made a record, and with what.
struct StationFacts {
    std::string station;  // --station, else the host name
    std::string operator_name;  // --operator, else the user the program runs as
    std::string program_version;
    std::string batch;  // --batch: the batch or work order; empty when not given
};

// The host name, or "unknown-station" where it cannot be read.
std::string HostName();
// The name of the user the program runs as, else "uid N".
std::string OperatorName();
std::string ProgramVersion();
StationFacts ThisStation(const std::string& station_override = {});

// A new random record id (UUID, lowercase).
std::string NewRecordId();
// SHA-256 of `bytes` as lowercase hex; empty when the digest could not be made.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace ff::records

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/outcome.h"
#include "image/firmware_version.h"
#include "records/record.h"
#include "records/station.h"

namespace ff::records {

// What a record says of the image written; the digest is made once per image, not per device.
struct ImageFacts {
    std::string version;
    std::string date;  // UTF-8
    std::uint64_t length = 0;
    std::optional<std::uint16_t> checksum;
    std::string sha256;  // of the payload
};

ImageFacts FactsOfImage(const TFirmwareVersion& version, const std::string& date_cp1251,
                        std::span<const std::uint8_t> payload, std::optional<std::uint16_t> checksum);

// The record of a device's outcome, made when it is known; the same for every front end.
WriteRecord RecordOfSession(const SessionOutcome& outcome, const ImageFacts& image, const StationFacts& station,
                            std::vector<std::string> log);

}  // namespace ff::records

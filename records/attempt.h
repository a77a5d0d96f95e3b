#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/discovery.h"
#include "device/session.h"
#include "device/write_session.h"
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

// The record of a device session, made when it ended.
WriteRecord RecordOfSession(const SessionOutcome& outcome, const ImageFacts& image, const StationFacts& station,
                            std::vector<std::string> log);

// The record of the window's write: it reaches the write stage, and written or failed is all
// its end says.
WriteRecord RecordOfWindowWrite(const FoundDevice& device, const WriteResult& result, const ImageFacts& image,
                                const StationFacts& station, std::vector<std::string> log);

}  // namespace ff::records

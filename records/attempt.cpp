/*
 * Builds the record of one attempt from the device's outcome, the image's facts and the station's
 * facts. FactsOfImage is called once per image and its result passed to each RecordOfSession,
 * which lets Common fill what is known apart from the outcome and then adds the outcome itself.
 * Nothing is stored here; the finished record is returned to the caller.
 */
#include "records/attempt.h"

#include "link/text.h"

namespace ff::records {
namespace {

WriteRecord Common(const FoundDevice& device, const ImageFacts& image, const StationFacts& station,
                   std::vector<std::string> log) {
    WriteRecord r;
    // Each call takes a new id and the current time, so one outcome must be turned into a record
    // just once.
    r.id = NewRecordId();
    r.time_ms = NowMs();
    r.station = station.station;
    r.operator_name = station.operator_name;
    r.batch = station.batch;
    r.program_version = station.program_version;
    r.serial = device.listed.serial;
    r.port = device.listed.port;
    // Empty where identification read none, as the record's other versions.
    if (const auto before = device.DeviceVersion()) r.firmware_before = DisplayText(*before);
    r.image_version = image.version;
    r.image_date = image.date;
    r.image_length = image.length;
    r.image_checksum = image.checksum;
    r.image_sha256 = image.sha256;
    r.log = std::move(log);
    return r;
}

}  // namespace

ImageFacts FactsOfImage(const TFirmwareVersion& version, const std::string& date_cp1251,
                        std::span<const std::uint8_t> payload, std::optional<std::uint16_t> checksum) {
    // The values follow the order of ImageFacts' members. The digest reads the whole payload,
    // which is the costly step here.
    return {DisplayText(version), Cp1251ToUtf8(date_cp1251), payload.size(), checksum, Sha256Hex(payload)};
}

WriteRecord RecordOfSession(const SessionOutcome& o, const ImageFacts& image, const StationFacts& station,
                            std::vector<std::string> log) {
    WriteRecord r = Common(o.device, image, station, std::move(log));
    r.stage = StageName(o.stage);
    r.result = ResultName(o.result);
    r.last_status = o.last_status;
    r.protected_sectors = o.protected_sectors;
    r.duration_ms = o.duration_ms;
    r.confirmation = ConfirmationName(o.confirmation);
    // Only these two confirmations come with a version read back from the device. For the others
    // the field stays as Common left it, so that no unread version gets into the record.
    if (o.confirmation == Confirmation::Confirmed || o.confirmation == Confirmation::Mismatch) {
        r.firmware_after = DisplayText(o.firmware_after);
    }
    r.cause = CauseName(o.cause);
    return r;
}

}  // namespace ff::records

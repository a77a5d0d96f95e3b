#pragma once

#include <string>

#include "records/record.h"
#include "records/station.h"

namespace ff::records::testing_support {

// A record as a write would leave it; `n` varies what the filters look at.
inline WriteRecord SampleRecord(int n, std::int64_t time_ms = 1'797'249'600'000) {
    WriteRecord r;
    r.id = NewRecordId();
    r.time_ms = time_ms;
    r.station = "line-" + std::to_string(n % 3);
    r.operator_name = "operator";
    r.program_version = "0.1.0";
    r.serial = std::to_string(1000000 + n);
    r.port = "1-" + std::to_string(n % 4);
    r.firmware_before = "PRMA-10.64;";
    r.image_version = "PRMA-10.65;";
    r.image_date = "12.11.2014 10:13:23";
    r.image_length = 311296;
    r.image_checksum = static_cast<std::uint16_t>(10199 + n);
    r.image_sha256 = "899a66f19dceaa5d1dda40bb1e9aaa147d54e230f7af200ab7f7cf2e5228a57f";
    r.stage = "write";
    r.result = n % 5 == 0 ? "failed" : "written";
    r.confirmation = n % 5 == 0 ? "not asked" : "confirmed";
    r.firmware_after = n % 5 == 0 ? "" : "PRMA-10.65;";
    r.batch = "WO-" + std::to_string(n % 2);
    r.last_status = n % 5 == 0 ? 3 : 128;
    r.protected_sectors = {0, 1, n % 7};
    r.duration_ms = 5000u + static_cast<std::uint32_t>(n);
    r.log = {"Серийный номер " + r.serial, "(00000) Начало прошивки.", "line with \"quotes\", \\ and {braces}"};
    return r;
}

// The schema as the first version of the program left it, written out by hand: the migration
// must take a database made by that program, not one the present code makes.
inline constexpr const char* kSchemaVersion1[] = {
    "CREATE TABLE schema_info (version INTEGER NOT NULL)",
    "INSERT INTO schema_info (version) VALUES (1)",
    "CREATE TABLE records (id TEXT PRIMARY KEY, time_ms BIGINT NOT NULL, station TEXT NOT NULL, "
    "operator TEXT NOT NULL, program_version TEXT NOT NULL, serial TEXT NOT NULL, port TEXT NOT NULL, "
    "firmware_before TEXT NOT NULL, image_version TEXT NOT NULL, image_date TEXT NOT NULL, "
    "image_length BIGINT NOT NULL, image_checksum INTEGER, image_sha256 TEXT NOT NULL, stage TEXT NOT NULL, "
    "result TEXT NOT NULL, last_status INTEGER NOT NULL, protected_sectors TEXT NOT NULL, "
    "duration_ms BIGINT NOT NULL)",
    "CREATE INDEX records_by_serial ON records (serial, time_ms)",
    "CREATE INDEX records_by_port ON records (port, time_ms)",
    "CREATE INDEX records_by_station ON records (station, time_ms)",
    "CREATE INDEX records_by_time ON records (time_ms)",
    "INSERT INTO records VALUES ('0b5cd5a4-6d0e-4a55-9a43-2f8e1f0c0001', 1797249600000, 'line-1', 'operator', "
    "'0.0.9', '1000777', '1-2', 'PRMA-10.64;', 'PRMA-10.65;', '12.11.2014 10:13:23', 311296, 10199, "
    "'899a66f19dceaa5d1dda40bb1e9aaa147d54e230f7af200ab7f7cf2e5228a57f', 'write', 'written', 128, '0,1', 5400)",
};
inline constexpr const char* kVersion1RecordId = "0b5cd5a4-6d0e-4a55-9a43-2f8e1f0c0001";

// What version 2 added to version 1, as that program wrote it into the station's file, and a
// record of that time with its log, already forwarded, and one that was confirmed.
inline constexpr const char* kSchemaVersion2OnTheStation[] = {
    "CREATE TABLE record_log (record_id TEXT NOT NULL REFERENCES records (id), line_no INTEGER NOT NULL, "
    "line TEXT NOT NULL, PRIMARY KEY (record_id, line_no))",
    "ALTER TABLE records ADD COLUMN forwarded INTEGER NOT NULL DEFAULT 0",
    "CREATE INDEX records_to_forward ON records (time_ms) WHERE forwarded = 0",
    "UPDATE schema_info SET version = 2",
    "UPDATE records SET forwarded = 1",
    "INSERT INTO record_log VALUES ('0b5cd5a4-6d0e-4a55-9a43-2f8e1f0c0001', 1, 'Серийный номер 1000777')",
    "INSERT INTO records VALUES ('0b5cd5a4-6d0e-4a55-9a43-2f8e1f0c0002', 1797249700000, 'line-1', 'operator', "
    "'0.0.9', '1000778', '1-2', 'PRMA-10.64;', 'PRMA-10.65;', '12.11.2014 10:13:23', 311296, 10199, "
    "'899a66f19dceaa5d1dda40bb1e9aaa147d54e230f7af200ab7f7cf2e5228a57f', 'confirm', 'confirmed', 128, '0,1', "
    "5400, 0)",
};
inline constexpr const char* kVersion2ConfirmedRecordId = "0b5cd5a4-6d0e-4a55-9a43-2f8e1f0c0002";

// Records a version 1 program kept, one per result it could give, and the cause the migration
// to version 4 derives for each (inserted after kSchemaVersion1, whose own record was written
// with protected sectors).
struct OldRecordCause {
    const char* id;
    const char* stage;
    const char* result;
    int last_status;
    const char* protected_sectors;
    const char* cause;
};
inline constexpr OldRecordCause kOldRecordCauses[] = {
    {"c-confirmed", "confirm", "confirmed", 128, "", "none"},
    {"c-written", "write", "written", 128, "", "none"},
    {"c-protected", "write", "written", 131, "4", "protected"},
    {"c-mismatch", "confirm", "mismatch", 128, "", "version_mismatch"},
    {"c-stopped", "write", "stopped", 128, "", "stopped"},
    {"c-blocked", "write", "failed", 138, "", "blocked"},
    {"c-refused-140", "write", "failed", 140, "", "refused"},
    {"c-write-no-status", "write", "failed", 128, "", "unknown"},  // unplugged or silent: not told
    {"c-open", "open", "failed", 128, "", "unknown"},              // busy or no permission: not told
    {"c-identify", "identify", "failed", 128, "", "unknown"},
    {"c-image", "check", "refused", 128, "", "unknown"},            // which rule: not told
};
inline std::string InsertOldRecord(const OldRecordCause& r) {
    return std::string("INSERT INTO records VALUES ('") + r.id + "', 1797249600000, 'line-1', 'operator', '0.0.9', "
           "'1000777', '1-2', 'PRMA-10.64;', 'PRMA-10.65;', '12.11.2014 10:13:23', 311296, 10199, "
           "'899a66f19dceaa5d1dda40bb1e9aaa147d54e230f7af200ab7f7cf2e5228a57f', '" + r.stage + "', '" + r.result +
           "', " + std::to_string(r.last_status) + ", '" + r.protected_sectors + "', 5400)";
}

}  // namespace ff::records::testing_support

/*
 * Holds the SQL that builds and upgrades the records database one version at a time. A caller
 * reads the version stored in the database, runs the steps for each higher number in turn up to
 * kSchemaVersion, then stores the new number. Because steps at or below the stored number are not
 * run again, editing an old step changes new databases but not those that have already passed it;
 * a schema change needs a new version.
 */
#include "records/schema.h"

namespace ff::records {

std::vector<std::string> MigrationTo(int to, Dialect dialect) {
    const bool sqlite = dialect == Dialect::Sqlite;
    // PostgreSQL's INTEGER has 32 bits and ends at 2147483647, while a time such as 1800000000000
    // ms needs 64. SQLite's INTEGER holds up to 64 bits, so it needs no other name.
    const std::string big = sqlite ? "INTEGER" : "BIGINT";
    switch (to) {
        case 1:
            // image_checksum is the one column that may be NULL, which keeps "no checksum" apart
            // from a checksum of 0.
            return {
                "CREATE TABLE records ("
                " id TEXT PRIMARY KEY,"
                " time_ms " + big + " NOT NULL,"
                " station TEXT NOT NULL,"
                " operator TEXT NOT NULL,"
                " program_version TEXT NOT NULL,"
                " serial TEXT NOT NULL,"
                " port TEXT NOT NULL,"
                " firmware_before TEXT NOT NULL,"
                " image_version TEXT NOT NULL,"
                " image_date TEXT NOT NULL,"
                " image_length " + big + " NOT NULL,"
                " image_checksum INTEGER,"
                " image_sha256 TEXT NOT NULL,"
                " stage TEXT NOT NULL,"
                " result TEXT NOT NULL,"
                " last_status INTEGER NOT NULL,"
                " protected_sectors TEXT NOT NULL,"
                " duration_ms " + big + " NOT NULL)",
                // Every listing filter comes with a time order: each index ends in time_ms.
                "CREATE INDEX records_by_serial ON records (serial, time_ms)",
                "CREATE INDEX records_by_port ON records (port, time_ms)",
                "CREATE INDEX records_by_station ON records (station, time_ms)",
                "CREATE INDEX records_by_time ON records (time_ms)",
            };
        // The braces give `steps` a scope of its own; without them the later case labels would
        // jump over its initialisation, which C++ refuses.
        case 2: {
            std::vector<std::string> steps = {
                "CREATE TABLE record_log ("
                " record_id TEXT NOT NULL REFERENCES records (id),"
                " line_no INTEGER NOT NULL,"
                " line TEXT NOT NULL,"
                " PRIMARY KEY (record_id, line_no))",
            };
            // Only the station's store tracks forwarding, so the column and its index have no
            // PostgreSQL counterpart.
            if (sqlite) {
                // Records from before have not been forwarded either: they go with the next sync.
                steps.push_back("ALTER TABLE records ADD COLUMN forwarded INTEGER NOT NULL DEFAULT 0");
                // A partial index: it holds only rows still to be forwarded, and a row leaves it
                // once its flag becomes 1. It stays small however many records the file keeps, and
                // serves the query that takes such rows by time.
                steps.push_back("CREATE INDEX records_to_forward ON records (time_ms) WHERE forwarded = 0");
            }
            return steps;
        }
        case 3:
            // The rename comes first, and statements from here on must say record_id. The UPDATE
            // needs the confirmation column added before it, and records_by_serial has to be
            // dropped before its name can be used for the wider index.
            return {
                "ALTER TABLE records RENAME COLUMN id TO record_id",
                "ALTER TABLE records ADD COLUMN confirmation TEXT NOT NULL DEFAULT ''",
                "ALTER TABLE records ADD COLUMN firmware_after TEXT NOT NULL DEFAULT ''",
                "ALTER TABLE records ADD COLUMN batch TEXT NOT NULL DEFAULT ''",
                // Older records knew a confirmation only through their result.
                "UPDATE records SET confirmation = result WHERE result IN ('confirmed', 'mismatch')",
                // Yield and repeats walk one of these in order, one device after another, and read
                // nothing from the table itself.
                "DROP INDEX records_by_serial",
                "CREATE INDEX records_by_serial ON records (serial, time_ms, result, stage, image_version, station)",
                "CREATE INDEX records_yield_by_station ON records (station, serial, time_ms, result, stage)",
                "CREATE INDEX records_yield_by_image ON records (image_sha256, serial, time_ms, result, stage, "
                "image_version)",
                "CREATE INDEX records_yield_by_batch ON records (batch, serial, time_ms, result, stage)",
                "CREATE INDEX records_by_batch ON records (batch, time_ms)",
            };
        case 4:
            // CASE takes the first branch that matches, so the order decides: a written record
            // that was "not seen" and also has protected sectors becomes confirm_timeout, not
            // protected. A failed write with last_status 138 becomes blocked, one with 131 falls
            // through to unknown, and one with 5 becomes refused.
            return {
                "ALTER TABLE records ADD COLUMN cause TEXT NOT NULL DEFAULT 'unknown'",
                // What an older record's result, confirmation and last status tell; a failure at
                // opening, identifying or checking could have had several causes and stays unknown.
                "UPDATE records SET cause = CASE"
                " WHEN result = 'confirmed' THEN 'none'"
                " WHEN result = 'mismatch' THEN 'version_mismatch'"
                " WHEN result = 'stopped' THEN 'stopped'"
                " WHEN result = 'written' AND confirmation = 'not seen' THEN 'confirm_timeout'"
                " WHEN result = 'written' AND confirmation = 'interrupted' THEN 'stopped'"
                " WHEN result = 'written' AND protected_sectors <> '' THEN 'protected'"
                " WHEN result = 'written' THEN 'none'"
                " WHEN result = 'failed' AND stage = 'write' AND last_status = 138 THEN 'blocked'"
                " WHEN result = 'failed' AND stage = 'write' AND last_status NOT IN (128, 131) THEN 'refused'"
                " ELSE 'unknown' END",
                "CREATE INDEX records_by_cause ON records (cause, time_ms)",
            };
        // A number without a case yields no statements and no error. If kSchemaVersion is raised
        // without a case here, the migration stores the new number although nothing has changed in
        // the tables.
        default: return {};
    }
}

// With `found` 5 and kSchemaVersion 4 the text names both numbers. This only words the refusal;
// the comparison is the caller's.
std::string NewerSchemaError(const std::string& where, int found) {
    return "records database " + where + " has schema version " + std::to_string(found) +
           ", newer than this program knows (" + std::to_string(kSchemaVersion) +
           "): use a newer flashfeeder, or another records database";
}

}  // namespace ff::records

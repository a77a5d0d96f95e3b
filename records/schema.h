#pragma once

#include <string>
#include <vector>

namespace ff::records {

// The records schema, the same tables in both backends. Version 1 kept the records alone;
// version 2 added their log lines and, in the station's store, which records have reached the
// central database.
inline constexpr int kSchemaVersion = 2;

enum class Dialect { Sqlite, Postgres };

// The statements that take a database from version `to - 1` to version `to`.
std::vector<std::string> MigrationTo(int to, Dialect dialect);

// The refusal of a database written by a newer program.
std::string NewerSchemaError(const std::string& where, int found);

}  // namespace ff::records

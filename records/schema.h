#pragma once

#include <string>
#include <vector>

namespace ff::records {

// The records schema, the same tables in both backends. Version 1 kept the records alone;
// version 2 added their log lines and, in the station's store, which records have reached the
// central database. Version 3 added what a production engineer asks of a record (the
// confirmation, the firmware after, the batch), named the id record_id as every output does,
// and added the indexes that answer yield and repeat questions from the index alone. Version 4
// added each record's cause, derived for the records before it where their result tells it.
inline constexpr int kSchemaVersion = 4;

enum class Dialect { Sqlite, Postgres };

// The statements that take a database from version `to - 1` to version `to`.
std::vector<std::string> MigrationTo(int to, Dialect dialect);

// The refusal of a database written by a newer program.
std::string NewerSchemaError(const std::string& where, int found);

}  // namespace ff::records

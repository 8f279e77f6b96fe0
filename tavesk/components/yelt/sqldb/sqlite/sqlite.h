// The SQLite driver of the SQL access layer, registered as "sqlite3".
//
// Its data source is a file path (created when missing) or ":memory:" (a database of its own for
// each connection). Parameters are "?". Values bind as SQLite stores them: booleans as 0 and 1,
// unsigned integers as signed ones (one above the signed range is refused), times as text
// "YYYY-MM-DD HH:MM:SS" (with the fraction when there is one) in the zone the value carries.
// Columns come back by their stored kind; a column declared BOOLEAN (or BOOL) comes back as a
// boolean, and DATE, DATETIME and TIMESTAMP columns as the text they store. Each connection
// waits up to kBusyTimeoutMs for a lock that another connection holds instead of failing at once.
#pragma once

#include <string_view>

namespace tavesk::components::yelt::sqldb::sqlite {

inline constexpr std::string_view kDriverName = "sqlite3";
inline constexpr int kBusyTimeoutMs = 5000;

// Registers the driver under kDriverName; later calls do nothing. Safe for concurrent use.
void Register();

}  // namespace tavesk::components::yelt::sqldb::sqlite

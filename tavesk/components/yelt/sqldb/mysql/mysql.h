// The MySQL driver of the SQL access layer (on libmariadb), registered as "mysql" and as "tidb"
// (a TiDB server speaks the MySQL protocol).
//
// Its data source is "user:password@tcp(host:port)/db?k=v&..." (dsn.h), taken apart into the
// connect call's own arguments; the connection always goes over TCP. Parameters are "?". A
// statement is prepared when it is made (so that a refused text fails there); it runs as the
// prepared statement when it has arguments and through the text protocol when it has none. The connection counts the rows a
// statement matched as affected (CLIENT_FOUND_ROWS), as PostgreSQL and SQLite do, so an update
// that matches a row and changes nothing reports it.
//
// Arguments bind by kind: booleans as TINYINT 0 and 1, integers as (unsigned) BIGINT, doubles,
// text, bytes as a binary string, times as the text "YYYY-MM-DD HH:MM:SS[.ffffff]" of their
// wall-clock reading in the data source's loc (the zone they are read back in). Columns come back by type: integers as int64 (BIGINT UNSIGNED as uint64),
// FLOAT and DOUBLE as double, binary strings and BIT as bytes, DATETIME, DATE and TIMESTAMP as
// times in the data source's loc with parseTime=true and as their text otherwise, everything
// else (DECIMAL, TIME, JSON, ...) as its text. A server's refusal reads "Error <number>
// (<SQLSTATE>): <message>", with both codes in a ServerError detail.
#pragma once

#include <string_view>

namespace tavesk::components::yelt::sqldb::mysql {

inline constexpr std::string_view kDriverName = "mysql";
inline constexpr std::string_view kTidbDriverName = "tidb";

// Registers the driver under kDriverName and kTidbDriverName; later calls do nothing. Safe for
// concurrent use.
void Register();

}  // namespace tavesk::components::yelt::sqldb::mysql

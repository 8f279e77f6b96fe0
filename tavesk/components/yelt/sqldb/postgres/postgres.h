// The PostgreSQL driver of the SQL access layer (on libpq), registered as "postgres".
//
// Its data source is a libpq connection string: key words ("host=127.0.0.1 port=5432
// user=u password='p' dbname=d sslmode=verify-full sslrootcert=ca.pem") or a URI; a connect
// time-out of kDefaultConnectTimeoutSeconds applies unless it sets connect_timeout. Parameters
// are "$1", "$2", ... as written (rewriting "?" is the dialect's job). A statement is prepared
// when it is made (so that a refused text fails there); a text of several statements separated
// by ";" cannot be and runs as it stands, without arguments.
//
// Arguments are sent as text that the server types from the statement (booleans "true" and
// "false", times with their zone's offset), bytes as binary. Columns come back by type:
// int2/int4/int8 as int64, float4/float8 as double, bool as bool, bytea as bytes, timestamptz as
// the instant in UTC, and everything else as its text, date, time and timestamp without a zone
// among them (so that a date never shifts with a zone). LastInsertId is a "not supported" error
// (use RETURNING). A server's refusal reads "pq: " and its primary message, with the SQLSTATE in
// a ServerError detail. In a transaction each statement runs behind a savepoint that its failure
// rolls back to, so that the transaction goes on after a refused statement as on the other
// drivers; a Commit that the server still turns into a rollback is an error, not a success.
#pragma once

#include <string_view>

namespace tavesk::components::yelt::sqldb::postgres {

inline constexpr std::string_view kDriverName = "postgres";
inline constexpr int kDefaultConnectTimeoutSeconds = 10;

// Registers the driver under kDriverName; later calls do nothing. Safe for concurrent use.
void Register();

}  // namespace tavesk::components::yelt::sqldb::postgres

// yelt-cli's "e2e" command: one scenario of the ORM over the demo models (demo_models.h) on every
// database at hand, its results compared across them.
//
//   yelt-cli e2e -peers FILE [-debug] [-keep] [-inject-diff SERVER:STEP]
//
// FILE is the servers' description that scripts/sql-peers writes ("name=value" lines: for
// "postgres" and "mariadb" their host, port, user and password). The scenario runs on SQLite (two
// files in a new temporary directory), PostgreSQL, MariaDB, and MariaDB again under the "tidb"
// driver name (the TiDB dialect). For each, a fresh primary database is registered as the alias
// "<server>" and synced (syncdb) before the first step; a fresh replica is registered as
// "<server>-slave" and synced at the read/write split step (with a replica registered, every
// read of an Ormer outside a transaction goes to it, and nothing here copies the primary's rows to
// the replica). Each step checks its own expected result and renders what it read as canonical
// text; the renderings are then compared across the servers.
//
// Output: one table of step x server ("same", "own" for a result checked on that server only,
// "skip" for a step the dialect does not support, "DIFF", "FAIL") and "same on all servers: yes",
// exit 0. A difference or a failed check prints each such step with every server's rendering and
// "same on all servers: no", exit 1; a server that cannot be reached or a bad flag: exit 1 and 2.
// -debug turns the ORM's query log on (standard output); -keep keeps the databases and names
// them. -inject-diff alters the rendering of one step on one server (to test the comparison).
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tools::yelt_cli::command {

// The value the scenario writes into an author's api_token: a secret that no output shows.
inline constexpr std::string_view kE2eApiToken = "tk-3f9d0c51e2a7b8";

// `args` are the words after "e2e".
int RunE2e(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tools::yelt_cli::command

/*
 * Turns the peers file into usable logins and gives tests their own databases on those servers.
 * Find parses the file anew on each call into a Server, from which the two data source builders
 * make connection text for the drivers. FreshDatabase creates and drops its database through
 * short-lived admin handles, while SharedDatabase keeps one per server name in a mutex-guarded
 * map. A global test environment empties that map after the tests, so pointers from SharedDatabase
 * must not be used past that point.
 */
#include "testing/sqlpeers/sqlpeers.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "tavesk/components/yelt/sqldb/mysql/mysql.h"
#include "tavesk/components/yelt/sqldb/postgres/postgres.h"
#include "tavesk/components/yelt/sqldb/sqldb.h"

namespace testing_sqlpeers {

namespace sqldb = tavesk::components::yelt::sqldb;
using cx_common::ErrorKind;

namespace {

bool EnvIs(const char* name, std::string_view want) {
  const char* v = std::getenv(name);
  return v != nullptr && want == v;
}

}  // namespace

bool Required() { return EnvIs("CX_SQL_PEERS_REQUIRED", "1"); }

cx_common::Result<Server> Find(std::string_view name) {
  const char* file = std::getenv("CX_SQL_PEERS_FILE");
  const std::string what = "SQL server " + std::string(name);
  if (file == nullptr || *file == '\0') {
    return cx_common::Fail(ErrorKind::kUnavailable,
                           what + ": CX_SQL_PEERS_FILE is not set (the CTest fixture sql_peers sets it)");
  }
  std::ifstream in(file);
  if (!in) {
    return cx_common::Fail(ErrorKind::kUnavailable,
                           what + ": no peers file " + file + " (scripts/sql-peers start did not run or failed)");
  }
  std::map<std::string, std::string, std::less<>> kv;
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    // Splits at the first "=", so a value may itself contain one: "pg.password=a=b" gives "a=b".
    // Lines without "=" are ignored, and a repeated key keeps its last value.
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  const std::string prefix = std::string(name) + ".";
  // Tested before the fields are read, so that the recorded start failure is reported rather than
  // the vaguer "not in the peers file".
  if (auto it = kv.find(prefix + "unavailable"); it != kv.end()) {
    return cx_common::Fail(ErrorKind::kUnavailable, what + " did not start: " + it->second);
  }
  Server s;
  s.name = std::string(name);
  // Indexing yields an empty string for a missing key, which leaves the check below to reject a
  // server without a host, port or user. Socket, password and ca may stay empty.
  s.host = kv[prefix + "host"];
  const std::string port = kv[prefix + "port"];
  // Text that does not start with a number leaves the port at 0, which the check below refuses.
  std::from_chars(port.data(), port.data() + port.size(), s.port);
  s.socket = kv[prefix + "socket"];
  s.user = kv[prefix + "user"];
  s.password = kv[prefix + "password"];
  s.caFile = kv["ca"];
  if (s.host.empty() || s.port <= 0 || s.user.empty()) {
    return cx_common::Fail(ErrorKind::kUnavailable, what + ": not in the peers file " + std::string(file));
  }
  return s;
}

std::string QuoteKeyword(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    // Backslash and quote are the two characters special inside a quoted value: it's becomes
    // 'it\'s'. An empty value becomes '', which still counts as a value.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string PostgresDataSource(const Server& s, std::string_view database, std::string_view extra) {
  std::string out = "host=" + QuoteKeyword(s.host) + " port=" + std::to_string(s.port) + " user=" +
                    QuoteKeyword(s.user) + " password=" + QuoteKeyword(s.password) + " dbname=" +
                    QuoteKeyword(database);
  // Appended unquoted, so the caller passes complete key=value pairs and quotes their values
  // itself.
  if (!extra.empty()) out += " " + std::string(extra);
  // The driver's 10 s connect time-out is a product default; a test server on a loaded 2-core
  // machine can take longer to start a session.
  if (extra.find("connect_timeout") == std::string_view::npos) out += " connect_timeout=60";
  return out;
}

std::string MySQLDataSource(const Server& s, std::string_view database, std::string_view args) {
  char port[16];
  std::snprintf(port, sizeof port, "%d", s.port);
  return s.user + ":" + s.password + "@tcp(" + s.host + ":" + port + ")/" + std::string(database) + "?" +
         std::string(args);
}

namespace {

// A handle on the server outside any test database, to make and drop them.
cx_common::Result<sqldb::DB> AdminHandle(const Server& s) {
  // Any name other than kPostgres takes the MySQL route. A PostgreSQL session always belongs to a
  // database and cannot drop that one, hence the login on "postgres"; MySQL accepts a login with
  // no database.
  if (s.name == kPostgres) {
    sqldb::postgres::Register();
    return sqldb::Open(sqldb::postgres::kDriverName, PostgresDataSource(s, "postgres"));
  }
  sqldb::mysql::Register();
  return sqldb::Open(sqldb::mysql::kDriverName, MySQLDataSource(s, ""));
}

cx_common::Status Run(const Server& s, const std::string& sql) {
  auto db = AdminHandle(s);
  if (!db) return cx_common::Fail(db.error());
  auto r = db->Exec(sql);
  (void)db->Close();
  // The statement is wrapped into the error, so a failed CREATE or DROP shows which database it
  // concerned.
  if (!r) return cx_common::Fail(cx_common::Error::Wrap(sql, r.error()));
  return cx_common::Ok();
}

}  // namespace

cx_common::Result<std::unique_ptr<FreshDatabase>> FreshDatabase::Make(const Server& server) {
  // With the process id this keeps names apart between programs and threads: process 4711 makes
  // yelt_4711_1, then yelt_4711_2.
  static std::atomic<int> counter{0};
  // Only digits and "_" after the prefix: the name is pasted into CREATE and DROP.
  const std::string name = "yelt_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
  // The object exists only after CREATE succeeded, so the destructor never drops a database that
  // Make did not create.
  if (auto st = Run(server, "CREATE DATABASE " + name); !st) return cx_common::Fail(st.error());
  return std::unique_ptr<FreshDatabase>(new FreshDatabase(server, name));
}

FreshDatabase::~FreshDatabase() {
  if (EnvIs("CX_SQL_KEEP", "1")) {
    std::fprintf(stderr, "sqlpeers: kept database %s on %s port %d\n", name_.c_str(), server_.name.c_str(),
                 server_.port);
    return;
  }
  // PostgreSQL refuses to drop a database with open sessions unless FORCE ends them; MariaDB drops
  // it regardless.
  const std::string drop = server_.name == kPostgres ? "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"
                                                     : "DROP DATABASE IF EXISTS " + name_;
  // A destructor cannot return an error, so a failed drop is only printed and the test result
  // stays as it was.
  if (auto st = Run(server_, drop); !st) {
    std::fprintf(stderr, "sqlpeers: could not drop %s: %s\n", name_.c_str(), st.error().Text().c_str());
  }
}

std::string FreshDatabase::DataSource(std::string_view mysqlArgs) const {
  return server_.name == kPostgres ? PostgresDataSource(server_, name_) : MySQLDataSource(server_, name_, mysqlArgs);
}

namespace {

struct Shared {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<FreshDatabase>> byServer;
};

Shared& TheShared() {
  static Shared* s = new Shared;  // emptied by the environment below, never destroyed
  return *s;
}

// Drops the shared databases once every test has run.
class DropSharedDatabases final : public ::testing::Environment {
 public:
  void TearDown() override {
    // The swap moves the databases out under the lock, and their destructors run the DROP
    // statements after it is released, when `gone` leaves scope.
    std::map<std::string, std::unique_ptr<FreshDatabase>> gone;
    {
      std::lock_guard lock(TheShared().mu);
      gone.swap(TheShared().byServer);
    }
  }
};

// Initialising this at namespace scope registers the environment before main runs the tests.
// GoogleTest takes ownership and deletes it.
[[maybe_unused]] ::testing::Environment* const kDropShared =
    ::testing::AddGlobalTestEnvironment(new DropSharedDatabases);

}  // namespace

cx_common::Result<const FreshDatabase*> SharedDatabase(const Server& server) {
  // Held through the CREATE, so that concurrent first callers wait and then receive the same
  // database.
  std::lock_guard lock(TheShared().mu);
  auto& slot = TheShared().byServer[server.name];
  if (!slot) {
    auto made = FreshDatabase::Make(server);
    // The slot stays null after a failure, so the next call tries again.
    if (!made) return cx_common::Fail(made.error());
    slot = std::move(*made);
  }
  return slot.get();
}

std::optional<std::string> UnavailableReason(std::string_view name) {
  std::string why;
  if (auto s = Find(name); !s) {
    why = s.error().Text();
  } else if (auto db = SharedDatabase(*s); !db) {
    why = "SQL server " + std::string(name) + ": no test database: " + db.error().Text();
  } else {
    return std::nullopt;
  }
  // ADD_FAILURE does not leave the function; the reason is still returned, and the caller must end
  // the test itself.
  if (Required()) ADD_FAILURE() << why << " (CX_SQL_PEERS_REQUIRED=1)";
  return why;
}

}  // namespace testing_sqlpeers

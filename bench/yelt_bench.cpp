// The ORM's costs: statements built without a database (an insert, a read by key, and a filter
// over a three-level path with related records at depth 2) on each dialect, statements per
// second on SQLite with the query log off and on, and InsertMulti of 1,000 rows at bulk 1, 10,
// 100 and 1,000 on SQLite and on the live servers of scripts/sql-peers (CX_SQL_PEERS_FILE; a
// server that is not there is left out and named). Each checks what it times and exits 1 on a
// wrong result.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tavesk/components/yelt/commands.h"
#include "tavesk/components/yelt/db.h"
#include "tavesk/components/yelt/db_alias.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/orm.h"
#include "tavesk/components/yelt/ormer.h"
#include "tavesk/components/yelt/ormer_models_testing.h"
#include "tavesk/components/yelt/querier_testing.h"
#include "tavesk/components/yelt/query_set.h"
#include "tavesk/components/yelt/raw_set.h"
#include "tavesk/components/yelt/sqldb/mysql/mysql.h"
#include "tavesk/components/yelt/sqldb/postgres/postgres.h"
#include "tavesk/components/yelt/sqldb/sqlite/sqlite.h"
#include "testing/sqlpeers/sqlpeers.h"

namespace {

namespace yelt = tavesk::components::yelt;
namespace sqldb = tavesk::components::yelt::sqldb;
namespace fx = yelt_ormer_fixture;

[[noreturn]] void wrong(const std::string& what) {
  std::fprintf(stderr, "yelt_bench: %s\n", what.c_str());
  std::exit(1);
}

void registerModels() {
  static const bool done = [] {
    if (auto st = fx::RegisterAll(); !st) wrong("models: " + st.error().Text());
    sqldb::sqlite::Register();
    sqldb::mysql::Register();
    sqldb::postgres::Register();
    return true;
  }();
  (void)done;
}

struct Dialect {
  const char* name;
  yelt::DriverType type;
};
const Dialect kDialects[] = {
    {"mysql", yelt::DRMySQL}, {"sqlite3", yelt::DRSqlite}, {"postgres", yelt::DRPostgres},
    {"tidb", yelt::DRTiDB},   {"oracle", yelt::DROracle},
};

// An Ormer on the dialect of `d` whose statements go to a recording querier: the SQL is built
// and nothing runs.
struct Building {
  explicit Building(const Dialect& d) : rec(std::make_shared<yelt_testing::RecordingQuerier>()) {
    registerModels();
    o.db = rec;
    o.alias.Name = std::string("bench-") + d.name;  // not registered: the record stays as set
    o.alias.Driver = d.type;
    o.alias.DriverName = d.name;
    o.alias.DbBaser = yelt::dbBasers.at(d.type);
    o.alias.TZ = sqldb::TimeZone::UTC();
  }
  const std::string& last() const {
    if (rec->Calls().empty()) wrong("no statement was built");
    return rec->Calls().back().query;
  }
  std::shared_ptr<yelt_testing::RecordingQuerier> rec;
  yelt::orm o;
};

void BM_BuildInsert(benchmark::State& state) {
  const Dialect& d = kDialects[state.range(0)];
  Building b(d);
  fx::User u;
  u.Name = "ann";
  u.Age = 30;
  for (auto _ : state) {
    // PostgreSQL reads the new key from the statement's row; the others from its result.
    if (d.type == yelt::DRPostgres) {
      b.rec->Answer(yelt_testing::RowsOf({"id"}, {{int64_t{7}}}));
    } else {
      yelt_testing::Answer a;
      a.lastInsertId = 7;
      b.rec->Answer(a);
    }
    auto id = b.o.Insert(&u);
    if (!id || *id != 7) wrong(std::string("insert on ") + d.name + ": " + (id ? "a wrong key" : id.error().Text()));
    u.Id = 0;
    b.rec->ClearCalls();
  }
  state.SetLabel(d.name);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildInsert)->DenseRange(0, 4);

void BM_BuildRead(benchmark::State& state) {
  const Dialect& d = kDialects[state.range(0)];
  Building b(d);
  for (auto _ : state) {
    fx::User u;
    u.Id = 3;
    auto st = b.o.Read(&u);  // no row answered
    if (st || !yelt::Is(st.error(), yelt::ErrNoRows)) wrong(std::string("read on ") + d.name);
    if (b.last().rfind("SELECT ", 0) != 0) wrong("read: " + b.last());
    b.rec->ClearCalls();
  }
  state.SetLabel(d.name);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildRead)->DenseRange(0, 4);

void BM_BuildRelatedFilter(benchmark::State& state) {
  const Dialect& d = kDialects[state.range(0)];
  Building b(d);
  const yelt::querySet posts = b.o.QueryTable("post");
  for (auto _ : state) {
    std::vector<fx::Post> found;
    auto n = posts.Filter("user__profile__city__contains", "x_y").RelatedSel(2).OrderBy("-id").All(found);
    if (!n || *n != 0) wrong(std::string("filter on ") + d.name);
    if (b.last().find("JOIN") == std::string::npos) wrong("filter without its joins: " + b.last());
    b.rec->ClearCalls();
  }
  state.SetLabel(d.name);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildRelatedFilter)->DenseRange(0, 4);

// ---- on databases -----------------------------------------------------------------------------

std::string tempDir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "yelt-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) wrong("no temporary directory");
    return tmpl;
  }();
  return dir;
}

// Registers `alias` on `driver`/`source` and creates the fixture's tables there.
void registerAndSync(const std::string& alias, const std::string& driver, const std::string& source) {
  registerModels();
  if (auto st = yelt::RegisterDataBase(alias, driver, source, 4, 8, sqldb::TimeZone::UTC()); !st) {
    wrong(alias + ": " + st.error().Text());
  }
  yelt::commandSyncDb sync;
  sync.al = yelt::dataBaseCache.get(alias);
  sync.noInfo = true;
  sync.rtOnError = true;
  std::ostringstream quiet;
  sync.SetOutput(quiet);
  if (auto st = sync.Run(); !st) wrong(alias + " syncdb: " + st.error().Text());
}

// One read by key per iteration on an SQLite file; range(0) turns the query log on (its lines
// go to a writer that only counts them).
void BM_SqliteStatements(benchmark::State& state) {
  static const bool ready = [] {
    registerAndSync("bench-sqlite-reads", "sqlite3", tempDir() + "/reads.db");
    return true;
  }();
  (void)ready;
  const bool debug = state.range(0) != 0;
  size_t logged = 0;
  const yelt::Log saved = yelt::DebugLog;
  yelt::DebugLog.Logger = std::make_shared<yelt::LineLogger>("[ORM]", [&](std::string_view) { ++logged; });
  yelt::Debug = debug;
  auto o = yelt::NewOrm();
  if (auto st = o->Using("bench-sqlite-reads"); !st) wrong(st.error().Text());
  fx::Tag t;
  t.Name = "read-" + std::to_string(state.range(0));
  if (auto id = o->Insert(&t); !id) wrong(id.error().Text());
  for (auto _ : state) {
    fx::Tag r;
    r.Id = t.Id;
    if (auto st = o->Read(&r); !st || r.Name != t.Name) wrong("read on sqlite");
  }
  yelt::Debug = false;
  yelt::DebugLog = saved;
  if (debug ? logged < static_cast<size_t>(state.iterations()) : logged != 0) {
    wrong("query log lines: " + std::to_string(logged));
  }
  state.SetLabel(debug ? "Debug on" : "Debug off");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqliteStatements)->Arg(0)->Arg(1);

struct Server {
  std::string name;
  std::string alias;  // empty: not there
};

// The databases of the bulk inserts: SQLite always, the live servers when they are there.
std::vector<Server>& servers() {
  static std::vector<Server> all = [] {
    std::vector<Server> out;
    registerAndSync("bench-bulk-sqlite3", "sqlite3", tempDir() + "/bulk.db");
    out.push_back({"sqlite3", "bench-bulk-sqlite3"});
    for (auto [peer, driver] : {std::pair{testing_sqlpeers::kPostgres, "postgres"},
                                std::pair{testing_sqlpeers::kMariaDB, "mysql"}}) {
      auto found = testing_sqlpeers::Find(peer);
      if (!found) {
        if (testing_sqlpeers::Required()) wrong(found.error().Text() + " (CX_SQL_PEERS_REQUIRED=1)");
        std::fprintf(stderr, "yelt_bench: %s left out: %s\n", std::string(peer).c_str(), found.error().Text().c_str());
        out.push_back({std::string(peer), ""});
        continue;
      }
      static std::vector<std::unique_ptr<testing_sqlpeers::FreshDatabase>> keep;
      auto db = testing_sqlpeers::FreshDatabase::Make(*found);
      if (!db) wrong(std::string(peer) + ": " + db.error().Text());
      const std::string alias = "bench-bulk-" + std::string(peer);
      registerAndSync(alias, driver, (*db)->DataSource("timeout=10s&charset=utf8&loc=UTC"));
      keep.push_back(std::move(*db));
      out.push_back({std::string(peer), alias});
    }
    return out;
  }();
  return all;
}

constexpr int kBulkRows = 1000;

// 1,000 tags per iteration by InsertMulti at bulk range(1) on server range(0); the table is
// emptied between iterations, outside the timing.
void BM_InsertMulti(benchmark::State& state) {
  const Server& s = servers()[state.range(0)];
  const int bulk = static_cast<int>(state.range(1));
  state.SetLabel(s.name + " bulk " + std::to_string(bulk));
  if (s.alias.empty()) {
    state.SkipWithError((s.name + " is not there").c_str());
    return;
  }
  auto o = yelt::NewOrm();
  if (auto st = o->Using(s.alias); !st) wrong(st.error().Text());
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (auto r = o->Raw("DELETE FROM tag").Exec(); !r) wrong(r.error().Text());
    std::vector<fx::Tag> tags(kBulkRows);
    for (int i = 0; i < kBulkRows; ++i) tags[i].Name = "t" + std::to_string(round) + "-" + std::to_string(i);
    ++round;
    state.ResumeTiming();
    yelt::writeCount wc = o->InsertMulti(bulk, tags);
    if (!wc.status || wc.rows != kBulkRows) {
      wrong(s.name + " bulk " + std::to_string(bulk) + ": " + (wc.status ? "rows " + std::to_string(wc.rows)
                                                                          : wc.status.error().Text()));
    }
  }
  auto n = o->QueryTable("tag").Count();
  if (!n || *n != kBulkRows) wrong(s.name + ": rows after the inserts");
  state.SetItemsProcessed(state.iterations() * kBulkRows);
}
BENCHMARK(BM_InsertMulti)
    ->ArgsProduct({{0, 1, 2}, {1, 10, 100, 1000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  {
    std::error_code ec;
    std::filesystem::remove_all(tempDir(), ec);
  }
  return 0;
}

/*
 * Maps normalised store paths to shared handles. Opening, looking up and closing all pass the path
 * through NormalStorePath before touching the map; the job variants first build the path from base
 * directory and id, and stop there if the id is refused. A hit is answered from the map alone,
 * while a miss in DBOpenWith takes open_mu_, looks again and then runs the opener. The free
 * functions at the end forward to one process-wide registry.
 */
#include "lister/pkg/jobstore/db.h"

#include <cstdio>

#include "lister/pkg/jobstore/jobpath.h"

namespace lister::jobstore {
namespace {

void ToStderr(const LogRecord& r) {
  std::string line = r.level + " " + r.message;
  for (const auto& [k, v] : r.fields) line += " " + k + "=" + v;
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

DBRegistry::DBRegistry(KvOpener opener, LogSink log) : opener_(std::move(opener)), log_(std::move(log)) {}

void DBRegistry::SetLogSink(LogSink log) {
  std::lock_guard lock(log_mu_);
  log_ = std::move(log);
}

void DBRegistry::Log(const LogRecord& record) {
  LogSink sink;
  {
    // The sink is copied under the lock and called after its release, so a sink that logs again or
    // calls SetLogSink does not deadlock on log_mu_.
    std::lock_guard lock(log_mu_);
    sink = log_;
  }
  if (sink) {
    sink(record);
  } else {
    ToStderr(record);
  }
}

cx_common::Result<StorePtr> DBRegistry::DBOpen(const std::string& given) { return DBOpenWith(given, opener_); }

cx_common::Result<StorePtr> DBRegistry::DBGet(const std::string& given) {
  const std::string path = NormalStorePath(given);
  if (auto found = set_.Load(path)) return *found;
  return cx_common::Fail(cx_common::ErrorKind::kNotFound, "store not open: " + path);
}

cx_common::Result<StorePtr> DBRegistry::DBOpenWith(const std::string& given, const KvOpener& opener) {
  const std::string path = NormalStorePath(given);
  // A registered path wins over the opener passed in: its handle comes back as it is, even one
  // that CloseAllDB has closed.
  if (auto found = set_.Load(path)) return *found;
  // Held across the engine's open, so a slow first open also delays first opens of other paths.
  std::lock_guard lock(open_mu_);
  if (auto found = set_.Load(path)) return *found;  // opened while we waited
  auto backend = opener(path);
  if (!backend) return cx_common::Fail(backend.error());
  auto store = std::make_shared<Store>(path, std::move(*backend));
  set_.Store(path, store);
  return store;
}

cx_common::Status DBRegistry::DBClose(const std::string& path) {
  // Taken out of the map before closing, which is why a failing Close still leaves the path
  // unregistered.
  auto store = set_.LoadAndDelete(NormalStorePath(path));
  if (!store) return cx_common::Ok();
  return (*store)->Close();
}

void DBRegistry::CloseAllDB() {
  set_.Range([this](const std::string& path, const StorePtr& store) {
    if (auto st = store->Close(); !st) {
      Log(LogRecord{"error", "failed to close db", {{"path", path}, {"error", st.error().Text()}}});
    }
    // Returning true keeps the walk going, so one failed close does not leave later stores open.
    return true;
  });
}

cx_common::Result<StorePtr> DBRegistry::DBOpenJob(std::string_view base_dir, std::string_view job_id) {
  auto path = JobStorePath(base_dir, job_id);
  if (!path) return cx_common::Fail(path.error());
  return DBOpen(*path);
}

cx_common::Result<StorePtr> DBRegistry::DBGetJob(std::string_view base_dir, std::string_view job_id) {
  auto path = JobStorePath(base_dir, job_id);
  if (!path) return cx_common::Fail(path.error());
  return DBGet(*path);
}

cx_common::Status DBRegistry::DBCloseJob(std::string_view base_dir, std::string_view job_id) {
  auto path = JobStorePath(base_dir, job_id);
  if (!path) return cx_common::Fail(path.error());
  return DBClose(*path);
}

DBRegistry& DefaultDBRegistry() {
  static DBRegistry* registry = new DBRegistry();  // never destroyed: tasks may outlive main's statics
  return *registry;
}

cx_common::Result<StorePtr> DBOpen(const std::string& path) { return DefaultDBRegistry().DBOpen(path); }
cx_common::Status DBClose(const std::string& path) { return DefaultDBRegistry().DBClose(path); }
void CloseAllDB() { DefaultDBRegistry().CloseAllDB(); }

}  // namespace lister::jobstore

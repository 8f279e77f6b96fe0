// The job engine asks the store registry for a job's store on every frag and upload write, so a
// look-up of an open store must stay one read of the concurrent map, also under many threads.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "lister/pkg/jobstore/db.h"

namespace {

using lister::jobstore::DBRegistry;
using lister::jobstore::KvBackend;

// An engine that does nothing: the benchmark measures the registry, not the disk.
class NullBackend final : public KvBackend {
 public:
  cx_common::Status Put(std::string_view, std::string_view) override { return cx_common::Ok(); }
  cx_common::Result<std::optional<std::string>> Get(std::string_view) override { return std::nullopt; }
  cx_common::Status Delete(std::string_view) override { return cx_common::Ok(); }
  cx_common::Status Write(const lister::jobstore::WriteBatch&) override { return cx_common::Ok(); }
  cx_common::Status Scan(std::string_view, const std::function<bool(std::string_view, std::string_view)>&) override {
    return cx_common::Ok();
  }
  cx_common::Status Close() override { return cx_common::Ok(); }
};

DBRegistry& Registry() {
  static DBRegistry* reg = [] {
    auto* r = new DBRegistry([](const std::string&) -> cx_common::Result<std::unique_ptr<KvBackend>> {
      return std::make_unique<NullBackend>();
    });
    for (int i = 0; i < 1000; ++i) (void)r->DBOpen("/backup/job-" + std::to_string(i));
    return r;
  }();
  return *reg;
}

void BM_OpenStoreLookup(benchmark::State& state) {
  DBRegistry& reg = Registry();
  const std::string path = "/backup/job-" + std::to_string(state.thread_index() * 37 % 1000);
  for (auto _ : state) {
    auto s = reg.DBOpen(path);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_OpenStoreLookup)->ThreadRange(1, 8);

void BM_PutThroughHandle(benchmark::State& state) {
  auto store = *Registry().DBOpen("/backup/job-1");
  for (auto _ : state) {
    auto st = store->Put("frag/1", "v");
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_PutThroughHandle)->ThreadRange(1, 8);

}  // namespace

BENCHMARK_MAIN();

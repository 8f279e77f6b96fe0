// Failed-file rows through the result-file writer: each iteration takes one frag result of 100
// failed files (about 8 KB of rows) into the job's failed-file list, with the rows stored in the
// job's LevelDB store and a part sent to the in-process vabo stand-in on loopback whenever the
// buffer outgrows the part size (2 MiB, so about every 250 results). The control plane answers
// in process (its status reports are not what is measured). "rows/s" is the wall-time rate.
//
// Run from a Release build without sanitizers.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "api/migrate_rpc_lister.pb.h"
#include "bench/lister_bench_util.h"
#include "framework/cx_logger/applog.h"
#include "lister/internal/service/apicall/apicall.h"
#include "lister/internal/service/taskupload/taskupload.h"
#include "lister/internal/service/vabocall/vabocall.h"
#include "lister/pkg/defaultVaboClient/default_vabo_client.h"
#include "lister/pkg/jobstore/db.h"

namespace {

namespace fs = std::filesystem;
namespace apicall = lister::service::apicall;
namespace vabocall = lister::service::vabocall;
namespace taskupload = lister::service::taskupload;

constexpr int kRowsPerResult = 100;

void BM_ReportFailedFiles(benchmark::State& state) {
  cx_logger::SetAppLogger(cx_logger::Logger::Nop());
  auto vabo = bench::StartVabo();
  if (!vabo.server) {
    state.SkipWithError(vabo.error.c_str());
    return;
  }
  auto client = vabo.client;

  const fs::path dir = fs::temp_directory_path() / ("resultfile_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  lister::jobstore::DBRegistry registry;
  taskupload::StoreSource stores = [&](const std::string& job) { return registry.DBOpen((dir / job).string()); };
  taskupload::taskUploadServiceImpl fail("Fail", stores, cx_logger::Logger::Nop());
  taskupload::taskUploadServiceImpl report("Report", stores, cx_logger::Logger::Nop());
  vabocall::Options vo;
  vo.settings = [] { return vabocall::Settings{2 << 20, false, ""}; };
  auto api = std::make_shared<bench::AcceptingApi>();
  vo.api = [api] { return std::static_pointer_cast<apicall::ApiCallIf>(api); };
  vo.failTable = &fail;
  vo.reportTable = &report;
  vabocall::DravoVaboCall call(vo);

  api::FragResult r;
  r.set_taskid("job1");
  for (int i = 0; i < kRowsPerResult; ++i) {
    api::File& f = (*r.mutable_failedfiles())[i];
    f.set_fullpath("bucket/dir/sub/object-key-" + std::to_string(i) + ".dat");
    f.set_size(1048576);
    f.set_failedreason("Network congestion: retry");
  }
  r.set_failednum(kRowsPerResult);
  int64_t frag = 0;
  for (auto _ : state) {
    r.set_fragid(++frag);
    if (!call.ReportFailedFiles(client, r)) {
      state.SkipWithError("rows refused");
      break;
    }
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(frag * kRowsPerResult), benchmark::Counter::kIsRate);
  if (auto rec = fail.GetTaskUploadInfoById("job1")) state.counters["parts"] = rec->PartNum.load() - 1;
  registry.CloseAllDB();
  lister::defaultVaboClient::Init(vabo.settings, {});
  vabo.server.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_ReportFailedFiles)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();

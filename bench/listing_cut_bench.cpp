// Cutting throughput of the slow listing pass: the public vabo lister reads the in-process
// stand-in on loopback, the pass cuts every batch into frags of 100 files and commits each batch
// (frag records, count, counters and marker) to a real job store on disk. The frags themselves
// are counted and dropped, so the figures are the listing and the store, not a queue.
//
// Two runs in one program, over 20,000 and 200,000 objects: "objects/s" is the wall-time rate of
// the pass, "peak_rss_MiB" how far the process's resident size rose above where it stood when
// the pass began (the high-water mark is reset first), which must not grow with the objects.
//
// Run from a Release build without sanitizers; filling the stand-in takes a while first.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/discard_logger.h"
#include "framework/cx_common/clock.h"
#include "framework/cx_logger/logger.h"
#include "framework/fennic/curl_transport.h"
#include "lister/internal/service/apicall/apicall.h"
#include "lister/internal/service/listing/listing.h"
#include "lister/internal/service/models/task/cipher.h"
#include "lister/internal/service/models/task/jobinfo.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/internal/service/scheduler/frag_scheduler.h"
#include "lister/internal/service/scheduler/task_admin.h"
#include "lister/internal/service/scheduler/token_bucket_map.h"
#include "lister/pkg/jobstore/db.h"
#include "lister/pkg/lister/vabo/vabo.h"
#include "testing/vabo/standin.h"
#include "trelkit/auth.h"
#include "trelkit/reader.h"

namespace {

namespace fs = std::filesystem;
namespace listing = lister::service::listing;
namespace scheduler = lister::service::scheduler;
using lister::service::models::task::Task;

constexpr int kBase = 20000;
constexpr int kFillThreads = 8;
constexpr char kId[] = "AKIDbench";
constexpr char kKey[] = "bench-secret-key";
constexpr char kSmall[] = "cut-1250000000";
constexpr char kLarge[] = "cut10-1250000000";

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
int64_t StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string want = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(want, 0) == 0) return std::stoll(line.substr(want.size()));
  }
  return -1;
}

// Sets the high-water mark of the resident size back to the current size.
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

class CountingDispatch final : public listing::FragDispatch {
 public:
  std::atomic<int64_t> files{0};
  cx_common::Status HandleFrag(const lister::service::models::Frag& frag, const cx_logger::Logger&,
                               const cx_common::ContextPtr&) override {
    files += static_cast<int64_t>(frag.BaseInfo->Files.size());
    return cx_common::Ok();
  }
};

class NoFinalizer final : public listing::TaskFinalizeSink {
 public:
  void NotifyTaskFinalize(const listing::TaskPtr&, int32_t, const std::string&, const cx_logger::Logger&) override {}
};

// One stand-in per size, each serving its bucket as the default one.
struct Env {
  std::unique_ptr<testing_vabo::Server> small, large;
  std::string dir = (fs::temp_directory_path() / ("listing-cut-bench-" + std::to_string(getpid()))).string();
  bool ok = false;

  Env() {
    small = Start(kSmall);
    large = Start(kLarge);
    ok = small && large && Fill(*small, kBase) && Fill(*large, 10 * kBase);
  }
  ~Env() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  static std::unique_ptr<testing_vabo::Server> Start(const std::string& bucket) {
    testing_vabo::Options o;
    o.credentials = {{kId, kKey}};
    o.default_bucket = bucket;
    o.buckets = {bucket};
    auto s = testing_vabo::Server::Start(std::move(o));
    return s ? std::move(*s) : nullptr;
  }

  static bool Fill(testing_vabo::Server& server, int n) {
    std::atomic<int> failed{0};
    std::vector<std::thread> fill;
    for (int t = 0; t < kFillThreads; ++t) {
      fill.emplace_back([&, t] {
        trelkit::BaseURL u;
        u.BucketURL = *trelkit::Url::Parse(server.Endpoint());
        trelkit::HttpClient h;
        h.Transport = std::make_shared<trelkit::AuthorizationTransport>(kId, kKey, "", fennic::NewCurlTransport());
        auto client = trelkit::NewClient(u, h);
        char key[64];
        for (int i = t; i < n; i += kFillThreads) {
          std::snprintf(key, sizeof key, "dir %03d/object+%07d", i % 100, i);
          if (!client->Object.Put(nullptr, key, std::make_shared<trelkit::StringReader>("x")).has_value()) ++failed;
        }
      });
    }
    for (auto& th : fill) th.join();
    return failed == 0;
  }
};

Env& Shared() {
  static Env env;
  return env;
}

void BM_SlowPassCutsFromStandInThroughStore(benchmark::State& state) {
  Env& env = Shared();
  if (!env.ok) {
    state.SkipWithError("stand-in could not be filled");
    return;
  }
  const int64_t objects = kBase * state.range(0);
  const std::string bucket = state.range(0) == 1 ? kSmall : kLarge;
  const std::string endpoint = (state.range(0) == 1 ? env.small : env.large)->Endpoint();
  lister::service::models::task::SetCredentialKey("bench-store-key");
  cx_logger::Logger logger = bench::DiscardJsonLogger();

  scheduler::FragAndSpeedScheduler::Options so;
  so.logger = logger;
  auto sch = std::make_shared<scheduler::FragAndSpeedScheduler>(so);
  scheduler::TasksAdmin::Options ao;
  ao.logger = logger;
  ao.apiCall = [] { return std::shared_ptr<lister::service::apicall::ApiCallIf>(); };
  ao.scheduler = [sch] { return std::shared_ptr<scheduler::Scheduler>(sch); };
  ao.buckets = std::make_shared<scheduler::tokenBucketMap>(logger, std::make_shared<cx_common::FakeClock>());
  ao.qpsLimit = [](const Task&) { return int64_t{100}; };
  auto admin = std::make_shared<scheduler::TasksAdmin>(ao);

  lister::service::tasks::ListerMakers makers;
  makers["VABO"] = [endpoint, bucket](const lister::service::tasks::ListerArgs&)
      -> cx_common::Result<lister::service::tasks::FileListerPtr> {
    lister::lister::vabo::VaboListerOptions opt;
    opt.useInternalDomain = false;
    opt.innerMode = false;
    auto l = lister::lister::vabo::NewVABOLister(kId, kKey, bucket, endpoint, opt);
    if (!l) return cx_common::Fail(l.error());
    return lister::service::tasks::FileListerPtr(*l);
  };
  auto dispatch = std::make_shared<CountingDispatch>();
  listing::PassOptions p;
  p.logger = logger;
  p.admin = admin;
  p.finalizer = std::make_shared<NoFinalizer>();
  p.dispatch = dispatch;
  p.apiCall = [] { return std::shared_ptr<lister::service::apicall::ApiCallIf>(); };
  p.makers = &makers;
  p.limits = [] { return lister::lister::ListLimits{100, int64_t{1} << 30}; };
  p.slowStartDelay = std::chrono::milliseconds(0);
  listing::ListingPasses passes(p);

  int64_t cut = 0, peakKiB = 0, run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = "cut" + std::to_string(state.range(0)) + "-" + std::to_string(run++);
    auto db = lister::jobstore::DBOpen(env.dir + "/" + id);
    if (!db) {
      state.SkipWithError(db.error().Text().c_str());
      return;
    }
    auto task = std::make_shared<Task>();
    task->AttachBackupDB(*db);
    auto job = lister::service::models::task::JobInfo::FromJson(R"({"SrcService":"VABO","MigrationRuleType":0})");
    if (!job || !task->SetId(id) || !task->SetJobInfo(std::make_shared<lister::service::models::task::JobInfo>(*job))) {
      state.SkipWithError("job record could not be made");
      return;
    }
    auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
    if (!admin->AddTask(task, ctx, cancel)) {
      state.SkipWithError("job could not be entered");
      return;
    }
    dispatch->files = 0;
    const bool reset = ResetPeak();
    const int64_t before = StatusKiB("VmRSS");
    state.ResumeTiming();

    passes.SlowList(ctx, id);

    state.PauseTiming();
    if (!reset || before < 0) {
      state.SkipWithError("the resident-size high-water mark cannot be reset here");
      return;
    }
    peakKiB = std::max(peakKiB, StatusKiB("VmHWM") - before);
    if (dispatch->files != objects || !task->SlowListOver()) {
      state.SkipWithError("the pass did not cut every object");
      return;
    }
    cut += dispatch->files;
    admin->RemoveTask(id);
    (void)lister::jobstore::DBClose(env.dir + "/" + id);  // the next run has a store of its own
    state.ResumeTiming();
  }
  state.counters["objects"] = static_cast<double>(objects);
  state.counters["objects/s"] = benchmark::Counter(static_cast<double>(cut), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = static_cast<double>(peakKiB) / 1024.0;
}
BENCHMARK(BM_SlowPassCutsFromStandInThroughStore)->Arg(1)->Arg(10)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

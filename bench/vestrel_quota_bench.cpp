// The rate limiter's request path: a bucket front's Allocate (two amounts, local rule, and a
// global rule on fresh remote quota), a uniform-rate bucket's GetQuota, and the quota assistant's
// whole GetQuota (rule match, label key, window lookup in the shared cache, the level future's
// answer), from one thread and from eight at once on one window. The buckets never run dry (the amounts are far above what a
// run takes, and the shaping rate is 1 ns a token with no queuing limit to speak of), so the
// figures are of the grant path, not of refusals.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "v1/model/ratelimit.pb.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/flow/quota/assistant.h"
#include "vestrel/pkg/flow/quota/bucket.h"
#include "vestrel/pkg/flow/quota/quota_testing.h"
#include "vestrel/pkg/log/log.h"
#include "vestrel/pkg/plugin/ratelimiter/unirate/unirate.h"

namespace {

using api::v1::model::Rule;
namespace quota = vestrel::flow::quota;
namespace unirate = vestrel::plugin::ratelimiter::unirate;

class Silent final : public vestrel::log::Logger {
 public:
  bool IsLevelEnabled(int) const override { return false; }
  cx_common::Status SetLogLevel(int) override { return cx_common::Ok(); }
  void Write(int, const std::source_location&, std::string_view) override {}
};

class Window final : public quota::RateLimitWindow {
 public:
  explicit Window(Rule::Type type) {
    rule_.set_type(type);
    for (int seconds : {1, 60}) {
      auto* a = rule_.add_amounts();
      a->mutable_maxamount()->set_value(2'000'000'000);
      a->mutable_validduration()->set_seconds(seconds);
    }
  }
  const std::string& GetUniqueKey() const override { return key_; }
  int64_t GetID() const override { return 1; }
  const Rule& GetRule() const override { return rule_; }
  uint32_t InstanceCount() const override { return 1; }
  vestrel::model::Engine* GetEngine() const override { return nullptr; }

 private:
  std::string key_ = "svc#ns";
  Rule rule_;
};

Silent& Logger() {
  static Silent* s = new Silent;
  return *s;
}

std::shared_ptr<quota::RemoteAwareQpsBucket> MakeFront(Rule::Type type) {
  static Window* local = new Window(Rule::LOCAL);
  static Window* global = new Window(Rule::GLOBAL);
  auto front = quota::NewRemoteAwareQpsBucket(type == Rule::LOCAL ? local : global, false,
                                              quota::BucketEnv{nullptr, &Logger()});
  return front ? *front : nullptr;
}

void BM_Allocate(benchmark::State& state, Rule::Type type) {
  static std::shared_ptr<quota::RemoteAwareQpsBucket> fronts[2];
  auto& front = fronts[type == Rule::LOCAL ? 0 : 1];
  if (state.thread_index() == 0) {
    front = MakeFront(type);
    if (type == Rule::GLOBAL) {
      // Fresh remote quota for both buckets; a run of 0.4 s stays within its second of
      // freshness (past it, the grants come from the local share, which is as large).
      const int64_t now = quota::WallMilli(*cx_common::SystemClock());
      front->SetRemoteQuota({2'000'000'000, 1, now, 1000});
      front->SetRemoteQuota({2'000'000'000, 1, now, 60000});
    }
  }
  int64_t granted = 0;
  for (auto _ : state) {
    auto r = front->Allocate(1);
    granted += r->Code == vestrel::model::QuotaResultOk;
    benchmark::DoNotOptimize(r);
  }
  if (granted != state.iterations()) state.SkipWithError("a request was refused");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Allocate, local, Rule::LOCAL)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_Allocate, global_remote, Rule::GLOBAL)->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.4);

void BM_UniRateGetQuota(benchmark::State& state) {
  static std::shared_ptr<unirate::quotaWindow> bucket;
  if (state.thread_index() == 0) {
    // 2e9 tokens a second: 0.5 ns a token, rounded to 1 ns; a wait of an hour is still allowed.
    Rule fast;
    fast.set_type(Rule::LOCAL);
    auto* a = fast.add_amounts();
    a->mutable_maxamount()->set_value(2'000'000'000);
    a->mutable_validduration()->set_seconds(1);
    static Rule* keep = new Rule(fast);
    auto made = unirate::NewQuotaWindow(vestrel::plugin::ratelimiter::InitCriteria{keep, 1}, std::chrono::hours(1));
    bucket = made ? *made : nullptr;
  }
  int64_t granted = 0;
  for (auto _ : state) {
    auto r = bucket->GetQuota(1);
    granted += r && r->Code == vestrel::model::QuotaResultOk;
  }
  if (granted != state.iterations()) state.SkipWithError("a request was refused");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UniRateGetQuota)->Threads(1)->Threads(8)->UseRealTime();

// One service with one local rule of one label: every request lands in the same window.
struct AssistantBench {
  AssistantBench() {
    cfg = vestrel::config::NewDefaultConfiguration({"127.0.0.1:8091"});
    cfg->GetProvider()->GetRateLimit()->SetEnable(true);
    engine.keep = false;
    registry.Set(quota::testing::kSvc,
                 quota::testing::Rules("[" + quota::testing::Rule("a", R"({"k":{"value":"v"}})", "",
                                                                  R"([{"maxAmount":2000000000,"validDuration":"60s"}])") +
                                       "]"));
    quota::AssistantEnv env{&engine, &supplier, nullptr, &registry, nullptr, nullptr, &Logger(), &Logger()};
    ok = assistant.Init(*cfg, env).has_value();
  }
  std::unique_ptr<vestrel::config::ConfigurationImpl> cfg;
  quota::testing::Engine engine;
  quota::testing::Registry registry;
  quota::testing::Supplier supplier;
  quota::FlowQuotaAssistant assistant;
  bool ok = false;
};

void BM_AssistantGetQuota(benchmark::State& state) {
  static AssistantBench* bench = new AssistantBench;
  if (!bench->ok) {
    state.SkipWithError("the assistant did not start");
    return;
  }
  int64_t granted = 0;
  for (auto _ : state) {
    quota::CommonRateLimitRequest req;
    req.DstService = quota::testing::kSvc;
    req.Labels = {{"k", "v"}};
    req.AcquireAmount = 1;
    auto fut = bench->assistant.GetQuota(req);
    auto r = fut ? (*fut)->Get() : nullptr;
    granted += r && r->Code == vestrel::model::QuotaResultOk;
  }
  if (granted != state.iterations()) state.SkipWithError("a request was refused");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AssistantGetQuota)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

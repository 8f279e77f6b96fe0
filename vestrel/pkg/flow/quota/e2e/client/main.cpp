// vestrel-quota-client: one registry client's rate limiter in a process of its own, for the
// two-process end-to-end test. It shares one GLOBAL rule of 100 a second (reports every 20 ms)
// through the rate-limit server at 127.0.0.1:PORT, asks for one unit every 2 ms, and for every
// whole stage of its buckets' time prints one line
//   "stage <start ms> granted <n> asks <n> lag <ms> clients <n> late <0|1>"
// (lag: the oldest view of the server's count a grant was made on; late: the stage's last ask
// began inside it but ended after it, so a unit it was granted may be the next stage's). It
// prints "ready" once its window is initialised, and runs until it is killed.
//
// Usage: vestrel-quota-client PORT CLIENT-ID
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "framework/cx_common/clock.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/flow/quota/assistant.h"
#include "vestrel/pkg/flow/quota/quota_testing.h"
#include "vestrel/pkg/model/value_context.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/ratelimit/connector.h"

namespace {

using namespace vestrel;
using namespace std::chrono_literals;
namespace quota = flow::quota;

int64_t WallMilli() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(cx_common::SystemClock()->WallNow().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vestrel-quota-client PORT CLIENT-ID\n");
    return 2;
  }
  const uint32_t port = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  auto cfg = config::NewDefaultConfiguration({"127.0.0.1:8091"});
  auto* rl = cfg->GetProvider()->GetRateLimit();
  rl->SetEnable(true);
  rl->SetRateLimitCluster("Vestrel", "vestrel.metric");
  auto engine = std::make_shared<quota::testing::Engine>();
  engine->port = port;
  engine->keep = false;
  model::ValueContextPtr ctx = model::NewValueContext();
  ctx->SetValue(model::ContextKeyEngine, std::shared_ptr<model::Engine>(engine));
  model::SDKToken token;
  token.UID = argv[2];
  ctx->SetValue(model::ContextKeyToken, token);
  auto connector = plugin::serverconnector::grpc::ratelimit::NewAsyncRateLimitConnector(
      ctx.get(), [] { return std::string("127.0.0.1"); }, plugin::serverconnector::grpc::ratelimit::ConnectorSettings{});
  quota::testing::Registry registry;
  quota::testing::Supplier supplier;
  registry.Set(quota::testing::kSvc,
               quota::testing::Rules("[" +
                                     quota::testing::Rule("g", "{}", R"("type":"GLOBAL","report":{"interval":"0.02s"})",
                                                          R"([{"maxAmount":100,"validDuration":"1s"}])") +
                                     "]"));
  quota::FlowQuotaAssistant assistant;
  quota::AssistantEnv env{engine.get(), &supplier, ctx.get(), &registry, connector, nullptr, nullptr, nullptr};
  if (auto st = assistant.Init(*cfg, env); !st) {
    std::fprintf(stderr, "init: %s\n", st.error().Text().c_str());
    return 1;
  }
  auto ask = [&] {
    quota::CommonRateLimitRequest req;
    req.DstService = quota::testing::kSvc;
    req.AcquireAmount = 1;
    auto f = assistant.GetQuota(req);
    if (!f) return false;
    auto r = (*f)->Get();
    return r != nullptr && r->Code == model::QuotaResultOk;
  };
  (void)ask();
  auto set = assistant.GetRateLimitWindowSet(quota::testing::kSvc, false);
  while (set == nullptr || set->GetRateLimitWindows().empty() ||
         set->GetRateLimitWindows().front()->GetStatus() != quota::Initialized) {
    std::this_thread::sleep_for(5ms);
    (void)ask();
    set = assistant.GetRateLimitWindowSet(quota::testing::kSvc, false);
  }
  const quota::RateLimitWindowPtr window = set->GetRateLimitWindows().front();
  const quota::TokenBucket& bucket = *window->AllocatingBucket().GetTokenBuckets().at(0);
  std::printf("ready\n");
  std::fflush(stdout);
  auto now = [&] { return WallMilli() + window->AllocatingBucket().TimeDiff(); };
  int64_t stage = now() / 1000 * 1000 + 1000;
  while (true) {
    while (now() < stage) std::this_thread::sleep_for(1ms);
    int granted = 0, asks = 0;
    int64_t lag = 0;
    bool late = false;
    while (now() < stage + 995) {
      ++asks;
      const bool ok = ask();
      const int64_t done = now();
      late = done >= stage + 1000;
      if (ok) {
        ++granted;
        lag = std::max(lag, done - bucket.LastRemoteUpdateMilli());
      }
      std::this_thread::sleep_for(2ms);
    }
    std::printf("stage %lld granted %d asks %d lag %lld clients %u late %d\n", static_cast<long long>(stage), granted,
                asks, static_cast<long long>(lag), bucket.InstanceCount(), late ? 1 : 0);
    std::fflush(stdout);
    stage += 1000;
  }
}

// Accuracy of the worker's request pacing: how close the rate that takers actually get comes to
// the rate granted, for the job's request-token bucket and for the take-one limiter, at 10, 1,000
// and 100,000 requests per second with 1, 8 and 64 takers taking as fast as they may.
//
// Each run lets the takers loose for a fixed window on the real clock (after the bucket's first
// second's worth and the limiter's first request, which pass at once by design) and counts the
// takes that completed. Counters: granted (per second), measured (per second), ratio
// (measured / granted; 1 is exact, above 1 means requests escaped the limit).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "framework/cx_common/context.h"
#include "framework/cx_common/ratelimit.h"
#include "framework/cx_logger/logger.h"
#include "worker/pkg/tokenbucket/tokenbucket.h"

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds WindowFor(int64_t rate) {
  // Long enough for at least about 30 grants and for wake-up jitter to average out.
  if (rate <= 10) return std::chrono::milliseconds(3000);
  if (rate <= 1000) return std::chrono::milliseconds(1000);
  return std::chrono::milliseconds(500);
}

// Runs `takers` threads calling `take` until the window ends; the number of successful takes and
// the window's real length in seconds.
template <typename Take>
std::pair<int64_t, double> RunTakers(int takers, std::chrono::milliseconds window, Take take) {
  auto [ctx, cancel] = cx_common::WithTimeout(cx_common::Background(), window);
  std::atomic<int64_t> done{0};
  const auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < takers; ++i) {
      threads.emplace_back([&, c = ctx] {
        while (take(c)) done.fetch_add(1, std::memory_order_relaxed);
      });
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  cancel();
  return {done.load(), seconds};
}

void Report(benchmark::State& state, int64_t rate, int64_t takes, double seconds) {
  const double measured = static_cast<double>(takes) / seconds;
  state.counters["granted"] = static_cast<double>(rate);
  state.counters["measured"] = measured;
  state.counters["ratio"] = measured / static_cast<double>(rate);
}

void BM_TokenBucketAccuracy(benchmark::State& state) {
  const int64_t rate = state.range(0);
  const int takers = static_cast<int>(state.range(1));
  const auto window = WindowFor(rate);
  for (auto _ : state) {
    const int64_t plenty = rate * 10 + 1000;  // the lister's grant never runs out in the window
    auto bucket = worker::tokenbucket::New(plenty, rate, rate,
                                           worker::tokenbucket::Options{.clock = nullptr, .logger = cx_logger::Logger::Nop()});
    bucket->AddToken(plenty);
    if (!bucket->TakeN(cx_common::Background(), rate).has_value()) state.SkipWithError("first take failed");
    auto [takes, seconds] =
        RunTakers(takers, window, [&](const cx_common::ContextPtr& c) { return bucket->Take(c).has_value(); });
    Report(state, rate, takes, seconds);
  }
}

void BM_TakeOneLimiterAccuracy(benchmark::State& state) {
  const int64_t rate = state.range(0);
  const int takers = static_cast<int>(state.range(1));
  const auto window = WindowFor(rate);
  for (auto _ : state) {
    cx_common::RateLimiter limiter(rate);
    (void)limiter.Take(nullptr);  // starts the spacing; no idle time, so no saved-up slack
    auto [takes, seconds] =
        RunTakers(takers, window, [&](const cx_common::ContextPtr& c) { return limiter.Take(c).has_value(); });
    Report(state, rate, takes, seconds);
  }
}

void Args(benchmark::internal::Benchmark* b) {
  for (int64_t rate : {10, 1000, 100000}) {
    for (int64_t takers : {1, 8, 64}) b->Args({rate, takers});
  }
  b->ArgNames({"rate", "takers"})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_TokenBucketAccuracy)->Apply(Args);
BENCHMARK(BM_TakeOneLimiterAccuracy)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();

// Cost of the outbound-safe connect-time check: with no listed domains, and with one or two
// listed domains resolved on every attempt (through a table here, so that the figure is the
// check's own; the system resolver adds its own time on top).
#include <benchmark/benchmark.h>

#include "framework/fennic/safe.h"

namespace {

fennic::SecParams Params(int domains) {
  fennic::SecParams p;
  for (int i = 0; i < domains; ++i) p.UnsafeDomain.push_back("store" + std::to_string(i) + ".test");
  p.ConfResolver = [](std::string_view) -> cx_common::Result<std::vector<std::string>> {
    return std::vector<std::string>{"10.0.0.5", "10.0.0.6"};
  };
  return p;
}

void BM_CheckPublic(benchmark::State& state) {
  fennic::SafeSocketControl c(Params(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(c.Check("tcp4", "93.184.216.34:443"));
}
BENCHMARK(BM_CheckPublic)->Arg(0)->Arg(1)->Arg(2);

void BM_CheckRefused(benchmark::State& state) {
  fennic::SafeSocketControl c(Params(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(c.Check("tcp4", "10.9.9.9:443"));
}
BENCHMARK(BM_CheckRefused)->Arg(0)->Arg(1)->Arg(2);

void BM_CheckListedV6(benchmark::State& state) {
  fennic::SafeSocketControl c(Params(2));
  for (auto _ : state) benchmark::DoNotOptimize(c.Check("tcp6", "[fd00::5]:443"));
}
BENCHMARK(BM_CheckListedV6);

}  // namespace

BENCHMARK_MAIN();

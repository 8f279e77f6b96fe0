// Cost of signing one request and of the request-time URL check: both run for every request
// to the storage service, so they must stay far below a request's latency.
#include <benchmark/benchmark.h>

#include "trelkit/auth.h"
#include "trelkit/client.h"

namespace {

fennic::Request Sample() {
  fennic::Request r;
  r.method = "PUT";
  r.url = "https://mybucket-1250000000.vb.ap-r.vabocloud.com/dir/object%20name.bin?partNumber=3&uploadId=abc";
  r.headers = {{"Content-Length", "8388608"},    {"Content-Type", "application/octet-stream"},
               {"User-Agent", "trelkit/0.7.72"}, {"X-Vabo-Meta-Owner", "worker"},
               {"X-Vabo-Sdk-Retry", "true"},     {"x-vabo-security-token", "token"}};
  return r;
}

void BM_SignRequest(benchmark::State& state) {
  const fennic::Request base = Sample();
  const trelkit::AuthTime window = trelkit::NewAuthTime(std::chrono::hours(1));
  for (auto _ : state) {
    fennic::Request r = base;
    benchmark::DoNotOptimize(trelkit::newAuthorization("AKIDexample", "secret-key", r, window, true));
  }
}
BENCHMARK(BM_SignRequest);

void BM_RequestTimeUrlCheck(benchmark::State& state) {
  const auto u = trelkit::Url::Parse("https://mybucket-1250000000.vb.ap-r.vabocloud.com");
  for (auto _ : state) benchmark::DoNotOptimize(trelkit::checkURL(*u));
}
BENCHMARK(BM_RequestTimeUrlCheck);

}  // namespace

BENCHMARK_MAIN();

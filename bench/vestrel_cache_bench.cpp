// The registry client's cache values and files on large answers: wrapping a discover answer of
// 1,000 and 10,000 instances into a cached list (views, id map, cluster view), writing it as a
// cache file, and loading the file back (read, decode, check, sort). Every run checks what it
// built and exits 1 on a wrong result, so the smoke run cannot pass a broken path.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "v1/model/response.pb.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/pb/instances.h"
#include "vestrel/pkg/plugin/localregistry/common/persist.h"

namespace {

namespace v1 = ::api::v1::model;
using vestrel::plugin::localregistry::common::CachePersistHandler;

// A wrong result fails the run (the smoke test), not only the one benchmark.
bool g_failed = false;
void Fail(benchmark::State& state, const char* why) {
  g_failed = true;
  state.SkipWithError(why);
}

std::shared_ptr<v1::DiscoverResponse> BigAnswer(int count) {
  auto resp = std::make_shared<v1::DiscoverResponse>();
  resp->mutable_code()->set_value(200000);
  resp->set_type(v1::DiscoverResponse::INSTANCE);
  auto* svc = resp->mutable_service();
  svc->mutable_name()->set_value("bench-svc");
  svc->mutable_namespace_()->set_value("Production");
  svc->mutable_revision()->set_value("rev-1");
  (*svc->mutable_metadata())["internal-enable-nearby"] = "true";
  for (int i = 0; i < count; ++i) {
    auto* inst = resp->add_instances();
    // Ids in an order unlike their sort order, as registries hand them out.
    inst->mutable_id()->set_value("inst-" + std::to_string((i * 7919) % count));
    inst->mutable_host()->set_value("10." + std::to_string(i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
                                    std::to_string(i % 256));
    inst->mutable_port()->set_value(8000 + static_cast<uint32_t>(i % 100));
    inst->mutable_weight()->set_value(100);
    inst->mutable_healthy()->set_value(true);
    inst->mutable_revision()->set_value("r" + std::to_string(i));
    auto* loc = inst->mutable_location();
    loc->mutable_region()->set_value("south");
    loc->mutable_zone()->set_value("zone-" + std::to_string(i % 4));
    loc->mutable_campus()->set_value("campus-" + std::to_string(i % 16));
    (*inst->mutable_metadata())["env"] = (i % 2) ? "prod" : "canary";
  }
  return resp;
}

std::filesystem::path BenchDir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cache-bench-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

std::unique_ptr<CachePersistHandler> Handler() {
  return std::move(*CachePersistHandler::New(BenchDir().string(), 5, 1, std::chrono::milliseconds(1)));
}

void Quiet() {
  // The bench measures the work, not the info lines each save and load writes.
  (void)vestrel::log::Loggers(vestrel::model::Version::kCurrent).GetBaseLogger()->SetLogLevel(vestrel::log::ErrorLog);
}

void BM_WrapAnswer(benchmark::State& state) {
  Quiet();
  const auto answer = BigAnswer(static_cast<int>(state.range(0)));
  vestrel::model::pb::SortInstances(*answer);
  for (auto _ : state) {
    auto list = vestrel::model::pb::NewServiceInstancesInProto(answer, nullptr, {}, nullptr);
    if (list->GetInstances().size() != static_cast<size_t>(state.range(0))) Fail(state, "wrong instance count");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WrapAnswer)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_SaveAnswer(benchmark::State& state) {
  Quiet();
  const auto answer = BigAnswer(static_cast<int>(state.range(0)));
  auto handler = Handler();
  const std::string name = "svc#Production#bench-" + std::to_string(state.range(0)) + "#instance.json";
  for (auto _ : state) handler->SaveMessageToFile(name, *answer);
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(BenchDir() / name));
}
BENCHMARK(BM_SaveAnswer)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_LoadAnswer(benchmark::State& state) {
  Quiet();
  const auto answer = BigAnswer(static_cast<int>(state.range(0)));
  auto handler = Handler();
  const std::string name = "svc#Production#bench-svc#instance.json";
  handler->SaveMessageToFile(name, *answer);
  for (auto _ : state) {
    auto info = handler->LoadPersistedService(name, "v1");
    if (!info || info->HandleMsg->instances_size() != state.range(0)) Fail(state, "load failed");
    benchmark::DoNotOptimize(info);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadAnswer)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(BenchDir(), ec);
  return g_failed ? 1 : 0;
}

// The discover connector under load: watch fan-out (1,000 services on one watch stream while the
// registry stand-in changes every one of them, each round timed from the moment every watch is
// held at the stand-in until every handler has its answer; the figure is answers applied per
// second), and
// one answer of 10,000 instances from its receipt to the event handed to the cache entry, in
// both wire versions (conversion, sort, event). Every run checks what it got and exits 1 on a
// wrong result, so the smoke run cannot pass a broken path.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "v1/model/response.pb.h"
#include "v2/model/request.pb.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/discover/discover_testing.h"

namespace {

using namespace vestrel::plugin::serverconnector::grpc::discover;
using namespace vestrel::plugin::serverconnector::grpc::discover::testing;
namespace model = vestrel::model;

bool g_failed = false;
void Fail(benchmark::State& state, const char* why) {
  g_failed = true;
  state.SkipWithError(why);
}

testing_vestrel::SeedService Service(int i, int generation) {
  testing_vestrel::SeedService s{"bench", "svc-" + std::to_string(i), "", {}, {}};
  testing_vestrel::SeedInstance inst;
  inst.id = "inst-" + std::to_string(generation);
  inst.host = "10.0.0.1";
  inst.port = 8000 + static_cast<uint32_t>(generation);
  s.instances.push_back(inst);
  return s;
}

void BM_WatchFanOut(benchmark::State& state) {
  const int services = static_cast<int>(state.range(0));
  HarnessOptions o;
  o.serverMeta["discover"] = "v2";
  o.watchTimeout = std::chrono::seconds(30);
  o.messageTimeout = std::chrono::seconds(5);
  o.idleTimeout = std::chrono::seconds(60);
  for (int i = 0; i < services; ++i) o.seed.push_back(Service(i, 0));
  Harness h(o);
  h.Start();
  if (!h.connector) return Fail(state, "no connector");
  std::vector<std::shared_ptr<RecordingHandler>> handlers;
  for (int i = 0; i < services; ++i) {
    auto handler = std::make_shared<RecordingHandler>();
    handlers.push_back(handler);
    if (!h.Register({{"bench", "svc-" + std::to_string(i)}, model::EventInstances}, handler, std::chrono::seconds(0))) {
      return Fail(state, "registration failed");
    }
  }
  auto allSeen = [&](size_t n) {
    for (const auto& hd : handlers) {
      if (hd->Count() < n) return false;
    }
    return true;
  };
  if (!Eventually([&] { return allSeen(1); }, 60s)) {
    return Fail(state, "first answers missing");
  }
  // After each answer the connector sends the service's next watch only when its update task is
  // due (an interval of up to 2 s), so a round is timed from the moment every service's watch is
  // held at the stand-in: the figure is what the stream path applies, not the tasks' pacing. Each
  // answer is followed by one watch of its service (the first by the update routine's first one).
  auto watchesHeld = [&](size_t answered) {
    const size_t want = static_cast<size_t>(services) * (answered + 1);
    return Eventually([&] { return Harness::Calls(*h.standin, kWatchMethod).size() >= want; }, 60s);
  };
  size_t round = 1;
  int64_t applied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!watchesHeld(round)) {
      state.ResumeTiming();
      Fail(state, "watches not renewed");
      break;
    }
    state.ResumeTiming();
    ++round;
    for (int i = 0; i < services; ++i) h.standin->AddService(Service(i, static_cast<int>(round)));
    if (!Eventually([&] { return allSeen(round); }, 60s)) {
      Fail(state, "changes not applied");
      break;
    }
    applied += services;
  }
  if (g_failed) return;
  for (const auto& hd : handlers) {
    auto e = hd->Last();
    if (!e.HandleValue || e.HandleValue->instances_size() != static_cast<int>(round)) {
      return Fail(state, "a handler holds a wrong list");
    }
  }
  if (!Harness::Calls(*h.standin, kDiscoverMethod).empty()) return Fail(state, "answers came on version 1");
  state.counters["answers/s"] = benchmark::Counter(static_cast<double>(applied), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WatchFanOut)->Arg(1000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

std::shared_ptr<v1::DiscoverResponse> BigV1(int count) {
  auto r = std::make_shared<v1::DiscoverResponse>();
  r->mutable_code()->set_value(200000);
  r->set_type(v1::DiscoverResponse::INSTANCE);
  r->mutable_service()->mutable_name()->set_value("big");
  r->mutable_service()->mutable_namespace_()->set_value("bench");
  r->mutable_service()->mutable_revision()->set_value("rev");
  for (int i = 0; i < count; ++i) {
    auto* inst = r->add_instances();
    inst->mutable_id()->set_value("inst-" + std::to_string((i * 7919) % count));
    inst->mutable_host()->set_value("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    inst->mutable_port()->set_value(8080);
    inst->mutable_weight()->set_value(100);
    (*inst->mutable_metadata())["zone"] = "z" + std::to_string(i % 3);
  }
  return r;
}

std::shared_ptr<v2::WatchRsp> BigV2(int count) {
  auto r = std::make_shared<v2::WatchRsp>();
  r->set_code(200000);
  r->set_type(v2::WatchRsp::INSTANCE);
  r->mutable_service()->set_name("big");
  r->mutable_service()->set_namespace_("bench");
  r->mutable_service()->set_revision("rev");
  for (int i = 0; i < count; ++i) {
    auto* inst = r->add_instances();
    inst->set_id("inst-" + std::to_string((i * 7919) % count));
    inst->set_host("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    inst->set_port(8080);
    inst->set_weight(100);
    (*inst->mutable_metadata())["zone"] = "z" + std::to_string(i % 3);
  }
  return r;
}

// Receipt to event: the answer as the stream hands it over, converted, checked, sorted and
// handed to the entry.
template <bool V2>
void BM_LargeAnswerToEvent(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  DiscoverConnector dc;
  const model::ServiceEventKey key{{"bench", "big"}, model::EventInstances};
  auto handler = std::make_shared<RecordingHandler>();
  handler->keepRevision = false;
  auto v1src = BigV1(count);
  auto v2src = BigV2(count);
  for (auto _ : state) {
    state.PauseTiming();
    MessagePtr message = V2 ? MessagePtr(std::make_shared<v2::WatchRsp>(*v2src))
                            : MessagePtr(std::make_shared<v1::DiscoverResponse>(*v1src));
    handler->events.clear();
    state.ResumeTiming();
    auto answer = DiscoverConnector::ConvertResponse(message);
    if (!answer) return Fail(state, "conversion failed");
    auto [event, code] = dc.discoverResponseToEvent(*answer, message, key, nullptr);
    handler->OnServiceUpdate(std::move(event));
    benchmark::DoNotOptimize(code);
  }
  auto e = handler->Last();
  if (!e.HandleValue || e.HandleValue->instances_size() != count || e.HandleValue->instances(0).id().value() != "inst-0") {
    return Fail(state, "wrong event");
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK_TEMPLATE(BM_LargeAnswerToEvent, false)->Name("BM_LargeAnswerToEvent/v1")->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_LargeAnswerToEvent, true)->Name("BM_LargeAnswerToEvent/v2")->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}

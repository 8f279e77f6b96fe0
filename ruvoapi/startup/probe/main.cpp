// A program linked with the route client's start-up as the lister is: it prints, first thing in
// `main`, what the global state holds, then what a second start-up call did.
//
// `report PORT`: three threads, alive at once, each count two uses of one route and one call
// result for the agent at PORT, and the program returns from `main` with all of it pending, so
// that only the exit step sends it. Prints "tids=" and the three thread ids; exit status 1 when a
// use or result was not counted.
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "ruvoapi/client_state.h"
#include "ruvoapi/helpers.h"
#include "ruvoapi/report.h"

namespace {

int ReportFromThreeThreads(int32_t port) {
  ruvoapi::ApiSetRuvoPort(port);
  constexpr int kThreads = 3;
  std::vector<int32_t> tids(kThreads);
  std::vector<int32_t> failed(kThreads);
  std::latch counted(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      tids[i] = ruvoapi::gettid();
      ruvoapi::QOSREQUESTtag route{0, 1, 2, "10.0.0.1", 80, 0};
      std::string err;
      failed[i] |= ruvoapi::ApiQosRouteNty(route);
      failed[i] |= ruvoapi::ApiQosRouteNty(route);
      failed[i] |= ruvoapi::ApiRouteResultUpdate(route, 0, 100 + i, err, nullptr);
      // Held until all have counted: no thread id is reused by a later thread.
      counted.arrive_and_wait();
    });
  }
  for (auto& t : threads) t.join();
  std::printf("tids=%d %d %d\n", tids[0], tids[1], tids[2]);
  for (const int32_t f : failed) {
    if (f != 0) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "report") return ReportFromThreeThreads(std::atoi(argv[2]));
  auto& s = ruvoapi::ClientState::Global();
  const auto stamp = s.RouteUpdateStamp();
  std::printf("started=%d base=%s stamp=%s caller=%d\n", s.started() ? 1 : 0, s.baseDir().c_str(),
              stamp ? std::to_string(*stamp).c_str() : "none", s.g_caller_modid.load());
  std::printf("again=%d\n", ruvoapi::StartUp() ? 1 : 0);
  return 0;
}

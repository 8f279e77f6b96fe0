// A program linked with the route client's start-up as the lister is: it prints, first thing in
// `main`, what the global state holds, then what a second start-up call did.
#include <cstdio>

#include "ruvoapi/client_state.h"

int main() {
  auto& s = ruvoapi::ClientState::Global();
  const auto stamp = s.RouteUpdateStamp();
  std::printf("started=%d base=%s stamp=%s caller=%d\n", s.started() ? 1 : 0, s.baseDir().c_str(),
              stamp ? std::to_string(*stamp).c_str() : "none", s.g_caller_modid.load());
  std::printf("again=%d\n", ruvoapi::StartUp() ? 1 : 0);
  return 0;
}

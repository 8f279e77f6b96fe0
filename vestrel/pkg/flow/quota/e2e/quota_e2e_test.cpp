// Distributed rate limiting across processes: the registry stand-in as a program, and two client
// processes (vestrel-quota-client) sharing one GLOBAL rule of 100 a second through its rate-limit
// server; then the stand-in is killed and each client falls back to its local share.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "testing/support/child_process.h"
#include "testing/support/poll.h"
#include "testing/support/temp_dir.h"
#include "testing/support/build_paths_testing.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::Command;

struct StageLine {
  int granted = 0;
  int asks = 0;
  int64_t lag = 0;
  unsigned clients = 0;
  bool late = false;  // its last ask ended in the next stage
};

// The stages a client printed so far, by start.
std::map<int64_t, StageLine> Stages(const ChildProcess& p) {
  std::map<int64_t, StageLine> out;
  std::istringstream in(p.Out());
  std::string line;
  while (std::getline(in, line)) {
    long long stage = 0, lag = 0;
    int late = 0;
    StageLine s;
    if (std::sscanf(line.c_str(), "stage %lld granted %d asks %d lag %lld clients %u late %d", &stage, &s.granted,
                    &s.asks, &lag, &s.clients, &late) == 6) {
      s.lag = lag;
      s.late = late != 0;
      out[stage] = s;
    }
  }
  return out;
}

// The first stage from `from` on that both clients have counted and for which `ok` holds.
template <typename Ok>
std::optional<int64_t> CommonStage(const ChildProcess& a, const ChildProcess& b, int64_t from, Ok ok) {
  std::optional<int64_t> found;
  EXPECT_TRUE(testing_support::PollUntil(
      [&] {
        auto sa = Stages(a), sb = Stages(b);
        for (const auto& [stage, la] : sa) {
          auto it = sb.find(stage);
          if (stage >= from && it != sb.end() && ok(stage, la, it->second)) {
            found = stage;
            return true;
          }
        }
        return false;
      },
      20s))
      << a.Output() << b.Output();
  return found;
}

int64_t WallMilli() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(QuotaProcesses, TwoClientProcessesShareAGlobalRuleAndFallBackToTheirShares) {
  testing_support::TempDir dir;
  auto standin = ChildProcess::Start(Command(VESTREL_STANDIN_BIN, {"--port-file", dir.Path("port")}));
  ASSERT_TRUE(standin) << standin.error();
  const int port = (*standin)->WaitForPortFile(dir.Path("port"));
  ASSERT_GT(port, 0) << (*standin)->Output();
  auto a = ChildProcess::Start(Command(QUOTA_CLIENT_BIN, {std::to_string(port), "client-a"}));
  auto b = ChildProcess::Start(Command(QUOTA_CLIENT_BIN, {std::to_string(port), "client-b"}));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->WaitForText("ready")) << (*a)->Output();
  ASSERT_TRUE((*b)->WaitForText("ready")) << (*b)->Output();

  // A stage both counted while the server knew them both: together about 100. A client grants
  // beyond the shared count only while its view of the server's count is stale, so the excess is
  // bounded by what both asked over the oldest view a grant was made on plus one report interval.
  auto shared = CommonStage(**a, **b, 0, [](int64_t, const StageLine& x, const StageLine& y) {
    return x.clients == 2 && y.clients == 2;
  });
  ASSERT_TRUE(shared);
  // The next one: the client count was known from its start.
  shared = CommonStage(**a, **b, *shared + 1000, [](int64_t, const StageLine&, const StageLine&) { return true; });
  ASSERT_TRUE(shared);
  const StageLine sa = Stages(**a).at(*shared), sb = Stages(**b).at(*shared);
  const int64_t lag = std::max(sa.lag, sb.lag) + 20;
  const int bound = 100 + static_cast<int>(std::ceil((sa.asks + sb.asks) / 995.0 * static_cast<double>(lag)));
  const std::string seen = std::to_string(sa.granted) + " + " + std::to_string(sb.granted) + " of " +
                           std::to_string(sa.asks + sb.asks) + " asks, oldest view " + std::to_string(lag - 20) + " ms";
  EXPECT_GE(sa.granted + sb.granted, 90) << seen;
  EXPECT_LE(sa.granted + sb.granted, bound) << seen;
  EXPECT_GT(sa.granted, 10) << seen;
  EXPECT_GT(sb.granted, 10) << seen;

  // The stand-in is killed; a second after its last answer the remote count is stale and each
  // client counts its share of the rule, 50, alone. A stage is judged only when no ask straddled
  // either of its ends: one that began before a stage's end and was granted after it took the next
  // stage's unit (a client preempted there under load counts 51 and then 49).
  (*standin)->Stop(SIGKILL);
  const int64_t killed = WallMilli();
  auto clean = [](const ChildProcess& p, int64_t stage) {
    const auto s = Stages(p);
    const auto at = s.find(stage), before = s.find(stage - 1000);
    return at != s.end() && before != s.end() && !at->second.late && !before->second.late;
  };
  auto alone = CommonStage(**a, **b, killed + 1200, [&](int64_t stage, const StageLine&, const StageLine&) {
    return clean(**a, stage) && clean(**b, stage);
  });
  ASSERT_TRUE(alone);
  EXPECT_EQ(Stages(**a).at(*alone).granted, 50) << (*a)->Out();
  EXPECT_EQ(Stages(**b).at(*alone).granted, 50) << (*b)->Out();
}

}  // namespace

// ruvo-cli's route-tm command as a program, against the route agent's stand-in in this process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/ruvoagent/standin.h"
#include "testing/ruvoagent/wire.h"
#include "testing/support/temp_dir.h"
#include "tools/ruvo-cli/command/cli_testing.h"

namespace tools::ruvo_cli::command {
namespace {

TEST(RuvoCliRouteTmTest, PrintsTheResultTheRouteAndItsExtension) {
  namespace agent = testing_ruvoagent;
  auto a = agent::Agent::Start({});
  ASSERT_TRUE(a) << a.error().Text();
  agent::Step answer;
  answer.action = agent::Step::Action::kAnswer;
  // The first case prints these values back: the 1 as `code: 1`, the address and port as the
  // route, and the closing 7 as `tm_ext: 7`.
  answer.reply = agent::Encode(agent::SingleRouteAnswer{0, 1, 3, 4, "10.0.0.5", 8080, 2, 1900000000, 7});
  (*a)->Push(agent::kSingleRoute, answer);
  agent::Step refused = answer;
  // Differs from the answer above in its result alone. It still carries a server, yet the second
  // case expects no address, port 0 and extension 0, so the route of a refused lookup must not be
  // shown.
  refused.reply = agent::Encode(agent::SingleRouteAnswer{0, -10000, 3, 4, "10.0.0.5", 8080, 2, 1900000000, 7});
  (*a)->Push(agent::kSingleRoute, refused);
  // Covers what the two prepared answers leave over: the third lookup gets no reply and should end
  // in -9996.
  agent::Step silent;
  silent.action = agent::Step::Action::kSilent;
  silent.times = 0;
  (*a)->Push(agent::kAnyCommand, silent);
  const std::string port = std::to_string((*a)->BasePort());
  testing_support::TempDir dir("ruvocli");

  // The order of the first three cases matters. The second and third have the same arguments and
  // differ only in which prepared step meets them, the refusal or the silence.
  const std::vector<CliCase> cases = {
      {{"route-tm", "3", "4", "--timeout", "0.05"}, 0, "code: 1\nroute: 10.0.0.5 8080\ntm_ext: 7\ntext: ", ""},
      {{"route-tm", "3", "4", "--timeout", "0"}, 1, "code: -10000\nroute:  0\ntm_ext: 0\ntext: ", ""},
      {{"route-tm", "3", "4", "--timeout", "0"}, 1, "code: -9996\nroute:  0\ntm_ext: 0\ntext: [qos_client]", ""},
      {{"route-tm", "3", "4", "--timeout"}, 2, "", "route-tm takes MOD CMD --timeout T"},
      {{"route-tm", "3", "x", "--timeout", "1"}, 2, "", "route-tm takes MOD CMD --timeout T"},
      {{"route-tm", "3", "4", "--wait", "1"}, 2, "", "route-tm takes MOD CMD --timeout T"},
      {{"route-tm", "3", "4", "--timeout", "-1"}, 2, "", "route-tm takes MOD CMD --timeout T"},
  };
  RunCliCases(port, dir.path(), cases);
  // Three lookups asked the agent, each a well-formed request of 3:4.
  const auto records = (*a)->Records();
  // The four usage errors must end before a request is sent, so of the seven cases only the first
  // three leave a record.
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    const auto d = agent::DecodeRouteDatagram(r.bytes);
    // A datagram that does not decode ends the test here, before `d` is dereferenced.
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->command, agent::kSingleRoute);
    EXPECT_EQ(d->modid, 3);
    EXPECT_EQ(d->cmd, 4);
  }
}

}  // namespace
}  // namespace tools::ruvo_cli::command

// The agent stand-in over real loopback sockets, with a plain UDP socket as the client: the
// port triple, the record of every datagram, and each script behaviour.
#include "framework/cx_common/json.h"
#include "testing/ruvoagent/standin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "testing/ruvoagent/ruvoagent_testing.h"
#include "testing/ruvoagent/wire.h"
#include "testing/support/temp_dir.h"

namespace testing_ruvoagent {
namespace {

// A request of `command` with `key`, 44 bytes as the route datagrams are.
Bytes Request(int32_t command, int32_t key) {
  // The length word is fixed at 44 and matches the bytes as long as the caller keeps all of them.
  // A caller that cuts the result with substr gets a datagram whose length word no longer fits,
  // which the record test uses on purpose.
  Bytes b(44, '\0');
  WriteHeader(b, {command, 44, key, 0, 0});
  PutI32(b, 20, 7);
  PutI32(b, 24, 8);
  return b;
}

// A command that no test scripts: its echo marks the end of what a step sent before it.
constexpr int32_t kProbe = kCallerResult;

// Gives each test its own agent on a free port triple, with an empty script and strict off, so
// whatever a test does not script is echoed. Tests push steps and then compare what comes back to
// client_, whose one socket sends and receives everything outside the many-clients test.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = Agent::Start({});
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use agent_ without
    // checking it for null.
    ASSERT_TRUE(a) << a.error().Text();
    agent_ = std::move(*a);
  }

  // Everything the agent sends for `request` to `port`: the datagrams that arrive before the
  // echo of a probe sent right after it to the same port (each port is read in arrival order,
  // and an answer without delay leaves before the next datagram is read).
  std::vector<Received> Exchange(const Bytes& request, int port) {
    // EXPECT is used here because the ASSERT macros return without a value and do not compile in a
    // function that returns a vector.
    EXPECT_TRUE(client_.Send(port, request));
    EXPECT_TRUE(client_.Send(port, Request(kProbe, 999)));
    std::vector<Received> got;
    while (auto r = client_.Receive()) {
      // The end is recognised by the command word alone. A scripted datagram that carries kProbe
      // would end the exchange early, and a delayed answer would arrive after the probe's echo and
      // be left for the next Receive, so steps with a delay are tested without this helper.
      if (GetI32(r->bytes, 0) == kProbe) return got;
      got.push_back(*r);
    }
    // Reached when Receive comes back empty before the echo. That fails the test even if the
    // datagrams gathered so far are the expected ones, since nothing proves that the list is
    // complete.
    ADD_FAILURE() << "the probe's echo never came";
    return got;
  }

  std::unique_ptr<Agent> agent_;
  UdpClient client_;
};

TEST_F(AgentTest, ServesThreeConsecutivePortsAndRecordsArrivalAndSender) {
  const int base = agent_->BasePort();
  ASSERT_GT(base, 0);
  for (int i = 0; i < 3; ++i) {
    // The keys 100, 101 and 102 tie each record to the port its request went to, which the second
    // loop checks.
    const Bytes req = Request(kSingleRoute, 100 + i);
    ASSERT_TRUE(client_.Send(base + i, req));
    auto echo = client_.Receive();
    ASSERT_TRUE(echo) << "port " << base + i;
    EXPECT_EQ(echo->bytes, req);
    EXPECT_EQ(echo->from_port, base + i) << "an answer comes from the port the request went to";
    // There is no wait before this count, so it holds only while the agent stores the record
    // before it sends the answer. With the order reversed the check would become a race.
    EXPECT_EQ(agent_->Records().size(), static_cast<size_t>(i + 1)) << "a request is recorded before its answer leaves";
  }
  auto records = agent_->Records();
  ASSERT_EQ(records.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].port, base + i);
    EXPECT_EQ(records[i].sender_port, client_.port());
    EXPECT_EQ(records[i].sender_ip, "127.0.0.1");
    EXPECT_EQ(records[i].key(), 100 + i);
    EXPECT_EQ(records[i].command(), kSingleRoute);
  }
  EXPECT_NE(agent_->OtherPort(), base);
  EXPECT_NE(agent_->OtherPort(), base + 1);
  EXPECT_NE(agent_->OtherPort(), base + 2);
  // All three requests have been answered by now, so no late record can slip in between the
  // clearing and the check.
  agent_->ClearRecords();
  EXPECT_TRUE(agent_->Records().empty());
}

TEST_F(AgentTest, DatagramsTooShortForAHeaderAreRecordedAndEchoed) {
  // The sizes sit around the two limits of the accessors: 0 and 3 bytes are too short for a
  // command, while 11 bytes hold a command but miss the last byte of the key at offsets 8 to 11.
  // The explicit length 3 is needed because the text holds zero bytes, at which a plain C string
  // would end.
  for (const Bytes& tiny : {Bytes(), Bytes("\x18\x00\x00", 3), Bytes(11, '\x01')}) {
    ASSERT_TRUE(client_.Send(agent_->BasePort(), tiny));
    auto echo = client_.Receive();
    ASSERT_TRUE(echo) << tiny.size() << " bytes";
    EXPECT_EQ(echo->bytes, tiny);
  }
  auto records = agent_->Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].command(), -1);
  EXPECT_EQ(records[1].command(), -1);
  // Four bytes of 0x01 read as 0x01010101 in either byte order.
  EXPECT_EQ(records[2].command(), 0x01010101);
  EXPECT_EQ(records[2].key(), -1);
}

TEST_F(AgentTest, ManyClientsAtOnceEachGetTheirOwnAnswers) {
  constexpr int kClients = 8, kEach = 50;
  std::atomic<int> wrong{0};
  {
    // The inner scope makes the jthreads join before `wrong` and the records are read. Without it
    // the final checks would run while clients are still sending.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kClients; ++t) {
      threads.emplace_back([&, t] {
        UdpClient c;
        for (int i = 0; i < kEach; ++i) {
          // Keys differ across all clients and rounds, for example 3007 for client 3 in round 7,
          // so an answer delivered to the wrong client cannot equal the request it is compared
          // with.
          const Bytes req = Request(kBatchGet, t * 1000 + i);
          auto got = c.Send(agent_->BasePort() + i % 3, req) ? c.Receive() : std::nullopt;
          if (!got || got->bytes != req || got->from_port != agent_->BasePort() + i % 3) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(agent_->Records().size(), static_cast<size_t>(kClients * kEach));
}

TEST_F(AgentTest, ATakenTripleIsRefusedAndAFreeOneIsBoundAsAsked) {
  // The new triple would be base+2 to base+4 and overlaps the running agent only in its first
  // port. One port in use is enough to refuse the whole triple, and an explicit base is not
  // swapped for a free one.
  auto taken = Agent::Start({agent_->BasePort() + 2, {}, ""});
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().Text().find("bind 127.0.0.1:"), std::string::npos) << taken.error().Text();
  // The base of a stopped agent is free again, and asking for it by number binds that triple.
  const int base = agent_->BasePort();
  // Stop has to release the ports before it returns, because the next Start binds the same numbers
  // at once.
  agent_->Stop();
  auto again = Agent::Start({base, {}, ""});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)->BasePort(), base);
}

// One row of the behaviour table. `expect` is a plain function pointer, so its lambdas cannot
// capture anything; the request is passed in because its key changes from row to row and the
// expected bytes depend on it.
struct BehaviourCase {
  const char* name;
  Step step;
  // What arrives, in order: the bytes expected (built from the request) and whether they come
  // from the stray port.
  std::vector<std::pair<Bytes, bool>> (*expect)(const Bytes& request, const Bytes& reply);
};

// Works on its own copy, so calls can be nested and the request or reply passed in stays
// unchanged.
Bytes WithWord(Bytes b, size_t off, int32_t v) {
  PutI32(b, off, v);
  return b;
}

Step Make(void (*set)(Step&)) {
  // Starts from the defaults, an echo that serves one datagram, so that a row shows the effect of
  // just the fields it sets.
  Step s;
  set(s);
  return s;
}

TEST_F(AgentTest, EachScriptBehaviourSendsWhatItSays) {
  const Bytes reply = Encode(SingleRouteAnswer{0, 1, 7, 8, "10.0.0.9", 9000, 3, 1000, 5});
  const BehaviourCase cases[] = {
      {"echo", Step{}, [](const Bytes& q, const Bytes&) { return std::vector<std::pair<Bytes, bool>>{{q, false}}; }},
      {"answer with the request's command and key", Make([](Step& s) { s.action = Step::Action::kAnswer; }),
       [](const Bytes& q, const Bytes& a) {
         // Only the words at offsets 0 and 8 are taken from the request. The rest, including the
         // length word at offset 4, must arrive as Encode wrote it.
         return std::vector<std::pair<Bytes, bool>>{{WithWord(WithWord(a, 0, *GetI32(q, 0)), 8, *GetI32(q, 8)), false}};
       }},
      {"raw answer keeps its own header", Make([](Step& s) {
         s.action = Step::Action::kAnswer;
         s.raw = true;
       }),
       [](const Bytes&, const Bytes& a) { return std::vector<std::pair<Bytes, bool>>{{a, false}}; }},
      {"wrong key", Make([](Step& s) { s.wrong_key = true; }),
       [](const Bytes& q, const Bytes&) {
         return std::vector<std::pair<Bytes, bool>>{{WithWord(q, 8, *GetI32(q, 8) + 1), false}};
       }},
      {"stale key first", Make([](Step& s) { s.stale_key_first = true; }),
       [](const Bytes& q, const Bytes&) {
         // This is the fifth row, so its request has key 5: the client first sees key 4, like a
         // late answer to an earlier request, and then the proper answer with key 5.
         return std::vector<std::pair<Bytes, bool>>{{WithWord(q, 8, *GetI32(q, 8) - 1), false}, {q, false}};
       }},
      {"wrong command", Make([](Step& s) { s.wrong_command = true; }),
       [](const Bytes& q, const Bytes&) {
         // Here kSingleRoute, 21, becomes 22. This row needs that number to differ from kProbe, or
         // Exchange would take the answer for the end mark.
         return std::vector<std::pair<Bytes, bool>>{{WithWord(q, 0, *GetI32(q, 0) + 1), false}};
       }},
      {"truncated", Make([](Step& s) { s.truncate = 10; }),
       [](const Bytes& q, const Bytes&) { return std::vector<std::pair<Bytes, bool>>{{q.substr(0, 10), false}}; }},
      {"length word unlike the bytes", Make([](Step& s) { s.length_word = 99; }),
       [](const Bytes& q, const Bytes&) { return std::vector<std::pair<Bytes, bool>>{{WithWord(q, 4, 99), false}}; }},
      {"no answer", Make([](Step& s) { s.action = Step::Action::kSilent; }),
       [](const Bytes&, const Bytes&) { return std::vector<std::pair<Bytes, bool>>{}; }},
      {"two extra datagrams", Make([](Step& s) { s.extra = 2; }),
       [](const Bytes& q, const Bytes&) {
         // `extra` counts copies on top of the answer, so 2 gives three datagrams.
         return std::vector<std::pair<Bytes, bool>>{{q, false}, {q, false}, {q, false}};
       }},
      {"from another port", Make([](Step& s) { s.from_other_port = true; }),
       [](const Bytes& q, const Bytes&) { return std::vector<std::pair<Bytes, bool>>{{q, true}}; }},
      {"a stray copy first", Make([](Step& s) { s.stray_first = true; }),
       [](const Bytes& q, const Bytes&) { return std::vector<std::pair<Bytes, bool>>{{q, true}, {q, false}}; }},
      {"other datagrams behind the answer, as they are", Make([](Step& s) {
         // A copy is asked for as well, to pin the order: the answer, its copy, then the `then`
         // datagrams with no command or key written into them.
         s.extra = 1;
         s.then = {"first behind", "second"};
       }),
       [](const Bytes& q, const Bytes&) {
         return std::vector<std::pair<Bytes, bool>>{{q, false}, {q, false}, {"first behind", false}, {"second", false}};
       }},
  };
  int key = 1;
  for (const auto& c : cases) {
    Step step = c.step;
    step.reply = reply;
    // Push appends, so this step is next only because the step of the row before was used up by
    // its single request. The probe does not use up a step, as it has another command.
    agent_->Push(kSingleRoute, step);
    const Bytes request = Request(kSingleRoute, key++);
    // The middle port is used so that an agent answering from its first socket regardless of
    // arrival would fail the port check below.
    auto got = Exchange(request, agent_->BasePort() + 1);
    auto want = c.expect(request, reply);
    // Must be fatal, since the loop below indexes both lists with the same counter.
    ASSERT_EQ(got.size(), want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(Hex(got[i].bytes), Hex(want[i].first)) << c.name << " datagram " << i;
      EXPECT_EQ(got[i].from_port, want[i].second ? agent_->OtherPort() : agent_->BasePort() + 1)
          << c.name << " datagram " << i;
    }
  }
  // Every step served one datagram: the next request is echoed again.
  const Bytes last = Request(kSingleRoute, 77);
  auto got = Exchange(last, agent_->BasePort());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, last);
}

TEST_F(AgentTest, StepsServeTheirCountPerCommandAndTheAnyCommandStepsTheRest) {
  Step twice;
  twice.wrong_key = true;
  twice.times = 2;
  agent_->Push(kBatchGet, twice);
  // With `times` 0 this step is never used up. It serves the two commands that have no steps, and
  // also kBatchGet once its own two answers are spent.
  Step always_silent;
  always_silent.action = Step::Action::kSilent;
  always_silent.times = 0;
  agent_->Push(kAnyCommand, always_silent);
  // The probe needs a step of its own, or the silence for any command would swallow it and
  // Exchange would never see its end mark. It is unlimited because each of the five exchanges
  // sends a probe.
  Step echo_probe;
  echo_probe.times = 0;
  agent_->Push(kProbe, echo_probe);
  // (command, whether a wrong-key answer comes; otherwise none)
  const std::pair<int32_t, bool> sequence[] = {
      {kBatchGet, true}, {kSingleRoute, false}, {kBatchGet, true}, {kBatchGet, false}, {kSnameQuery, false}};
  int key = 10;
  for (const auto& [command, answered] : sequence) {
    const Bytes request = Request(command, key);
    auto got = Exchange(request, agent_->BasePort() + 2);
    ASSERT_EQ(got.size(), answered ? 1u : 0u) << "command " << command << " key " << key;
    if (answered) {
      // The answered requests have keys 10 and 12, so 11 and 13 come back. The kSingleRoute
      // request between them does not count against the two kBatchGet answers.
      EXPECT_EQ(GetI32(got[0].bytes, 8), key + 1);
    }
    ++key;
  }
}

TEST_F(AgentTest, ADelayedAnswerHoldsUpNoOtherDatagram) {
  Step slow;
  slow.delay = std::chrono::milliseconds(400);
  agent_->Push(kSingleRoute, slow);
  // Taken before the send, so the measured time includes the whole delay; a later start could
  // measure less than 400 ms for a correct agent.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(client_.Send(agent_->BasePort(), Request(kSingleRoute, 1)));
  ASSERT_TRUE(client_.Send(agent_->BasePort(), Request(kProbe, 2)));
  auto first = client_.Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(GetI32(first->bytes, 0), kProbe) << "the probe sent after the delayed request is answered first";
  auto second = client_.Receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(GetI32(second->bytes, 8), 1);
  // Only a lower bound is checked, because a busy machine may deliver the answer later.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(400));
}

TEST(AgentStrict, MalformedRequestsAreRecordedWithTheirProblemAndNeverAnswered) {
  auto agent = Agent::Start({0, {}, "", true});
  ASSERT_TRUE(agent) << agent.error().Text();
  UdpClient client;
  Bytes good(36, '\0');
  WriteHeader(good, {kBatchGet, 36, 5, 0, 0});
  Bytes short_one = good.substr(0, 35);
  // The length word is lowered to 35 along with the bytes, so the size for this command is the
  // only thing wrong. The next datagram is the opposite case: 36 proper bytes whose length word
  // says 40.
  PutI32(short_one, 4, 35);
  Bytes lying = good;
  PutI32(lying, 4, 40);
  // The end mark must itself be well formed here, since a strict agent would leave it unanswered
  // otherwise.
  Bytes probe(64, '\0');
  WriteHeader(probe, {kCallerResult, 64, 1, 0, 1});
  // The malformed datagrams go first, so an answer to either would arrive before the echo of
  // `good` and fail the first comparison.
  for (const Bytes* b : {&short_one, &lying, &good, &probe}) ASSERT_TRUE(client.Send((*agent)->BasePort(), *b));
  // Only the two well-formed ones come back, in order.
  auto first = client.Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, good);
  auto second = client.Receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes, probe);
  auto records = (*agent)->Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_NE(records[0].problem.find("35 bytes, not 36"), std::string::npos) << records[0].problem;
  EXPECT_NE(records[1].problem.find("length word 40"), std::string::npos) << records[1].problem;
  EXPECT_EQ(records[2].problem, "");
  EXPECT_EQ(records[3].problem, "");
}

TEST(AgentRecord, EveryDatagramIsAJsonLine) {
  testing_support::TempDir dir("ruvoagent-record");
  const std::string path = dir.Path("record.jsonl");
  auto agent = Agent::Start({0, {}, path});
  ASSERT_TRUE(agent) << agent.error().Text();
  UdpClient client;
  const Bytes one = Request(kRouteUse, 1), two = Request(kBatchGet, 2).substr(0, 36);
  ASSERT_TRUE(client.Send((*agent)->BasePort() + 1, one));
  ASSERT_TRUE(client.Send((*agent)->BasePort() + 2, two));
  // Nothing reads the echoes in this test, so this wait is what shows that both datagrams arrived
  // before the agent is stopped.
  ASSERT_TRUE((*agent)->WaitForRecords(2));
  (*agent)->Stop();
  // Read only after Stop, which joins the serving thread, so no line can be added meanwhile.
  std::ifstream in(path);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  const std::pair<const Bytes*, int> want[] = {{&one, 1}, {&two, 2}};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(lines[i].at("hex").get<std::string>(), Hex(*want[i].first));
    EXPECT_EQ(lines[i].at("port").get<int>(), (*agent)->BasePort() + want[i].second);
    EXPECT_EQ(lines[i].at("from").get<int>(), client.port());
    EXPECT_EQ(lines[i].at("command").get<int>(), *GetI32(*want[i].first, 0));
    // `length` is the number of bytes received and not the datagram's own length word: the second
    // line must say 36 although its word says 44.
    EXPECT_EQ(lines[i].at("length").get<size_t>(), want[i].first->size());
  }
  // The 44-byte route notice is well formed; a 36-byte batch request whose length word says 44
  // is not, and its line says why.
  EXPECT_FALSE(lines[0].contains("problem")) << lines[0].dump();
  ASSERT_TRUE(lines[1].contains("problem")) << lines[1].dump();
  EXPECT_NE(lines[1].at("problem").get<std::string>().find("length word 44"), std::string::npos);
}

TEST(AgentScript, TheJsonFormGivesTheEncodersAnswers) {
  struct Case {
    const char* json;
    int32_t command;
    Bytes want;  // before the request's command and key are put in
  } cases[] = {
      {R"({"batch":{"result":1,"modid":1,"cmd":2,"expire":50,"valid_ms":900,"servers":[{"ip":"10.0.0.1","port":80,"weight":3}]}})",
       kBatchGet, Encode(BatchAnswer{kBatchGet, 0, 1, 1, 2, 50, 900, {{"10.0.0.1", 80, 3}}})},
      {R"({"route":{"status":1,"modid":1,"cmd":2,"ip":"10.0.0.2","port":81,"count":4,"expire":60,"tm_ext":7}})",
       kSingleRoute, Encode(SingleRouteAnswer{0, 1, 1, 2, "10.0.0.2", 81, 4, 60, 7})},
      {R"({"specific":{"status":1,"ip":"10.0.0.3","port":40000,"uses":5,"expire":70}})", kSpecificRoute,
       Encode(SpecificRouteAnswer{0, 1, 0, 0, "10.0.0.3", 40000, 5, 70})},
      {R"({"short":{"status":-3,"flow":6}})", kDeleteNode, Encode(ShortAnswer{kAddNode, 0, -3, 6})},
      {R"({"cycle":{"status":0}})", kCycleTimes, Encode(CycleTimesAnswer{1, 0, {}})},
      {R"({"name":{"status":0,"modid":12,"cmd":34,"name":"svc"}})", kSnameQuery,
       Encode(SnameAnswer{0, 0, 12, 34, "svc", std::nullopt})},
      {R"({"reply_hex":"0102030405060708090a0b0c"})", kOutRouteTable, *FromHex("0102030405060708090a0b0c")},
  };
  auto agent = Agent::Start({});
  ASSERT_TRUE(agent) << agent.error().Text();
  UdpClient client;
  int key = 500;
  for (const auto& c : cases) {
    // Builds for example {"commands":{"24":[{"batch":...}]}}. The steps name no action, so giving
    // an answer has to be enough to select kAnswer.
    auto script = ParseScript(std::string(R"({"commands":{")") + std::to_string(c.command) + R"(":[)" + c.json + "]}}");
    ASSERT_TRUE(script) << c.json << ": " << script.error().Text();
    (*agent)->SetScript(*script);
    ASSERT_TRUE(client.Send((*agent)->BasePort(), Request(c.command, key)));
    auto got = client.Receive();
    ASSERT_TRUE(got) << c.json;
    Bytes want = c.want;
    // Both words are overwritten whatever the encoder put there, which is why the short answer can
    // be encoded as kAddNode yet requested as kDeleteNode. Of the twelve reply_hex bytes only the
    // middle four, 05060708, survive.
    PutI32(want, 0, c.command);
    PutI32(want, 8, key++);
    EXPECT_EQ(Hex(got->bytes), Hex(want)) << c.json;
  }
}

TEST(AgentScript, TheJsonFormOfTheBehavioursAndItsRefusals) {
  // Command keys may be hexadecimal or decimal, so "0x15" is found under 21, and "*" becomes
  // kAnyCommand. The "files" key is accepted and adds no steps.
  auto script = ParseScript(R"({"commands":{"0x15":[{"action":"silent","times":0}],
      "24":[{"wrong_key":true,"stale_key_first":true,"wrong_command":true,"truncate":8,"length_word":3,
             "delay_ms":20,"extra":1,"from_other_port":true,"stray_first":true,"raw":true,"times":3,
             "then_hex":["0102","ff"]}],
      "*":[{"action":"echo"}]},"files":{}})");
  ASSERT_TRUE(script) << script.error().Text();
  ASSERT_EQ(script->steps.size(), 3u);
  EXPECT_EQ(script->steps.at(kSingleRoute).front().action, Step::Action::kSilent);
  EXPECT_EQ(script->steps.at(kSingleRoute).front().times, 0);
  const Step& s = script->steps.at(kBatchGet).front();
  EXPECT_TRUE(s.wrong_key && s.stale_key_first && s.wrong_command && s.from_other_port && s.stray_first && s.raw);
  EXPECT_EQ(s.truncate, 8u);
  EXPECT_EQ(s.length_word, 3);
  EXPECT_EQ(s.delay, std::chrono::milliseconds(20));
  EXPECT_EQ(s.extra, 1);
  EXPECT_EQ(s.then, (std::vector<Bytes>{"\x01\x02", "\xff"}));
  EXPECT_EQ(s.times, 3);
  EXPECT_EQ(script->steps.at(kAnyCommand).size(), 1u);

  // Each pair is a script and a part of the error it must give. Matching a part keeps the check on
  // the named key or value and leaves the rest of the wording free; "script:" alone covers broken
  // JSON and a value of the wrong type.
  const std::pair<const char*, const char*> refusals[] = {
      {"[]", "a JSON object"},
      {"{", "script:"},
      {R"({"command":{}})", "unknown script key \"command\""},
      {R"({"commands":{"x1":[]}})", "command \"x1\" is no number"},
      {R"({"commands":{"24":{}}})", "are an array"},
      {R"({"commands":{"24":[{"wrong_kee":true}]}})", "unknown step key \"wrong_kee\""},
      {R"({"commands":{"24":[{"reply_hex":"0g"}]}})", "no hex text"},
      {R"({"commands":{"24":[{"action":"answer"}]}})", "action answer without an answer"},
      {R"({"commands":{"24":[{"action":"shout"}]}})", "unknown action \"shout\""},
      {R"({"commands":{"24":[{"times":-1}]}})", "cannot be negative"},
      {R"({"commands":{"24":[{"delay_ms":"soon"}]}})", "script:"},
      {R"({"commands":{"24":[{"truncate":-1}]}})", "truncate cannot be negative"},
      {R"({"commands":{"24":[{"then_hex":"00"}]}})", "then_hex is an array"},
      {R"({"commands":{"24":[{"then_hex":["0"]}]}})", "then_hex holds no hex text"},
      {R"({"commands":{"21":[{"route":{"port":70000}}]}})", "port 70000 is no port"},
      {R"({"commands":{"24":[{"batch":{"servers":[{"ip":"10.0.0.1","port":-1}]}}]}})", "port -1 is no port"},
  };
  for (const auto& [text, why] : refusals) {
    auto r = ParseScript(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().Text().find(why), std::string::npos) << text << ": " << r.error().Text();
  }
}

}  // namespace
}  // namespace testing_ruvoagent

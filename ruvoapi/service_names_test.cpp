// Service names: the agent's 0x1c answer against the stand-in, the name cache, the name files
// and the static map over a test directory and a fake clock, and the lookup's way through them.
#include "ruvoapi/service_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"
#include "ruvoapi/client_state.h"
#include "ruvoapi/helpers.h"
#include "ruvoapi/ruvoapi_testing.h"
#include "ruvoapi/transport.h"
#include "testing/ruvoagent/files.h"
#include "testing/ruvoagent/standin.h"
#include "testing/ruvoagent/wire.h"
#include "testing/support/temp_dir.h"

namespace ruvoapi {
namespace {

using testing_ruvoagent::Agent;
using testing_ruvoagent::kNameBackupFile;
using testing_ruvoagent::kNameCacheFile;
using testing_ruvoagent::SnameAnswer;
using testing_ruvoagent::Step;

constexpr int32_t kSnameCmd = 0x1c;

// The map is walked in its own order, and the expected texts list names ascending ("a=3/4; b=5/6;
// "), so the comparisons rely on `SnameMap` iterating by name. An empty map shows as an empty
// text.
std::string ShowNames(const SnameMap& map) {
  std::string s;
  for (const auto& [name, ids] : map) {
    s += name + "=" + std::to_string(ids.first) + "/" + std::to_string(ids.second) + "; ";
  }
  return s;
}

// Without `nameLen` the length word is left to the encoder, which gives one that the sender
// accepts for the name. A value is put on the wire as it is, so a test can make the word and the
// name disagree.
SnameAnswer Ans(int32_t modid, int32_t cmd, std::string name, int32_t status = 0,
                std::optional<int32_t> nameLen = std::nullopt) {
  SnameAnswer a;
  a.status = status;
  a.modid = modid;
  a.cmd = cmd;
  a.name = std::move(name);
  a.name_len = nameLen;
  return a;
}

// Reads four bytes in the host's byte order; the copy makes any offset fine, aligned or not.
// Nothing checks the bounds, so `off + 4` must lie within `b`.
int32_t WordOf(const std::string& b, size_t off) {
  int32_t v = 0;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

// A state over a test directory and a fake clock, its transport, and the agent's stand-in.
class SnameTest : public ::testing::Test {
 protected:
  // The second at which the fake clock starts. Name files and the heartbeat are dated relative to
  // it, so no expectation depends on the real time.
  static constexpr int64_t kStart = 1700000000;

  // The agent is started first because its port goes into the options that the state is built
  // from. A failed start leaves `SetUp` early, with `state_` and `transport_` still null.
  void SetUp() override {
    auto a = Agent::Start({});
    ASSERT_TRUE(a) << a.error().Text();
    agent_ = std::move(*a);
    Options o;
    o.baseDir = dir_.path();
    o.clock = clock_;
    o.agentPort = agent_->BasePort();
    state_ = std::make_unique<ClientState>(o);
    transport_ = std::make_unique<Transport>(*state_);
  }
  // gtest runs this even after a fatal failure in `SetUp`, when no state was built, hence the null
  // check.
  void TearDown() override {
    if (state_) state_->ExitStep();
  }

  int32_t Now() const { return static_cast<int32_t>(WallSeconds(*clock_)); }
  void Advance(int seconds) { clock_->Advance(std::chrono::seconds(seconds)); }
  // The second is set after the text because writing the file gives it the real time. Reloads are
  // decided by that second, so each test picks one that is the same as, or different from, the
  // last. A failed ASSERT here leaves only this helper, not the calling test.
  void Names(std::string_view name, const std::string& text, int64_t mtime) {
    ASSERT_TRUE(files_.WriteText(name, text));
    ASSERT_TRUE(files_.SetModified(name, mtime));
  }
  // Queues a well-formed reply for the next `times` name requests. It must be called before the
  // lookup that is to receive it.
  void Answer(const SnameAnswer& a, int times = 1) {
    Step s;
    s.action = Step::Action::kAnswer;
    s.reply = testing_ruvoagent::Encode(a);
    s.times = times;
    agent_->Push(kSnameCmd, s);
  }
  // The static map's pair of `name`, "modid/cmd", or "false: " and the error text.
  std::string Static(const std::string& name, std::string err = "") {
    // The ids start at -1, so a pair that was never written would show. `err` is a copy, so each
    // call starts from the text given, by default an empty one. A found name may still carry a
    // note, from a file that failed or was partly read on the way; that is shown after " with ".
    int32_t modid = -1;
    int32_t cmd = -1;
    const bool ok = state_->g_static_sname_map.GetSid(name, modid, cmd, err);
    return ok ? std::to_string(modid) + "/" + std::to_string(cmd) + (err.empty() ? "" : " with " + err)
              : "false: " + err;
  }

  testing_support::TempDir dir_{"ruvoapi"};
  testing_ruvoagent::AgentFiles files_{dir_.path()};
  // The state gets the same clock object through its options, so `Advance` moves the time that the
  // state sees.
  std::shared_ptr<cx_common::FakeClock> clock_ =
      std::make_shared<cx_common::FakeClock>(cx_common::WallTime(std::chrono::seconds(kStart)));
  // Members go in reverse order of declaration: the transport first, as it was built on a
  // reference to the state, then the state, then the agent.
  std::unique_ptr<Agent> agent_;
  std::unique_ptr<ClientState> state_;
  std::unique_ptr<Transport> transport_;
};

TEST_F(SnameTest, RequestBytes) {
  Answer(Ans(12, 34, "svc.name"));
  int32_t modid = 7;
  int32_t cmd = -3;
  // Filled beforehand to show that a successful call empties the text rather than leaving what an
  // earlier call wrote.
  std::string err = "old text";
  ASSERT_EQ(ApiQuerySidOfSname(*transport_, "svc.name", modid, cmd, 1.0f, err), 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(modid, 12);
  EXPECT_EQ(cmd, 34);
  const auto records = agent_->Records();
  ASSERT_EQ(records.size(), 1u);
  const std::string& b = records[0].bytes;
  // The request has a fixed size whatever the name: 36 bytes of words, then a 256-byte name field,
  // 292 in all. The word at offset 8 is not compared here.
  ASSERT_EQ(b.size(), 292u);
  EXPECT_EQ(records[0].problem, "");
  EXPECT_EQ(WordOf(b, 0), 0x1c);
  EXPECT_EQ(WordOf(b, 4), 292);
  EXPECT_EQ(WordOf(b, 12), 0);
  EXPECT_EQ(WordOf(b, 16), 0);
  EXPECT_EQ(WordOf(b, 20), 7) << "the pair as the caller holds it";
  EXPECT_EQ(WordOf(b, 24), -3);
  EXPECT_EQ(WordOf(b, 28), gettid());
  EXPECT_EQ(WordOf(b, 32), 9) << "the name's length + 1";
  EXPECT_EQ(b.substr(36), "svc.name" + std::string(292 - 36 - 8, '\0')) << "the name, its NUL, zeros";

  // The longest name that fits: 255 bytes and the NUL fill the field.
  const std::string longest(255, 'n');
  Answer(Ans(1, 2, longest));
  ASSERT_EQ(ApiQuerySidOfSname(*transport_, longest, modid, cmd, 1.0f, err), 0) << err;
  ASSERT_TRUE(agent_->WaitForRecords(2));
  const std::string b2 = agent_->Records()[1].bytes;
  EXPECT_EQ(WordOf(b2, 32), 256);
  // The comparison runs to the end of the datagram, so it also proves that 255 bytes and one NUL
  // fill the field and nothing follows them.
  EXPECT_EQ(b2.substr(36), longest + '\0');
}

// The length must be 1 to 255, since the NUL has to fit into the field as well. Outside that range
// the call fails with its own code, -9991, leaves the caller's pair alone and sends nothing, which
// the empty record list at the end proves.
TEST_F(SnameTest, RefusedBeforeSending) {
  struct Case {
    std::string name;
    const char* err;
  };
  const Case cases[] = {{"", "invalid param sname length=0"},
                        {std::string(256, 'n'), "invalid param sname length=256"},
                        {std::string(1000, 'n'), "invalid param sname length=1000"}};
  for (const auto& c : cases) {
    int32_t modid = 4;
    int32_t cmd = 5;
    std::string err;
    EXPECT_EQ(ApiQuerySidOfSname(*transport_, c.name, modid, cmd, 1.0f, err), -9991) << c.err;
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(modid, 4);
    EXPECT_EQ(cmd, 5);
  }
  EXPECT_TRUE(agent_->Records().empty());
}

// Each answer breaks one rule, and the results show the order of the checks. Command and key come
// first, then the agent's status, which is returned as it is with no text; up to there the
// caller's 7/8 stays. Then the pair is written, and only after that are the ids, the length word
// and the name checked. A caller can therefore find new ids in its variables although the call
// returned -9998.
TEST_F(SnameTest, AnswerTable) {
  struct Case {
    const char* name;
    std::optional<SnameAnswer> answer;  // none: no answer
    // A plain function pointer, so the lambdas in the table must capture nothing.
    void (*change)(Step& s);            // how the step misbehaves
    int32_t rc;
    int32_t modid, cmd;  // the pair after the call (sent as 7/8)
    // The error text; "%K" stands for the request key, "%K+1" for one more.
    std::string err;
  };
  const auto none = [](Step&) {};
  // The wrong command shows as 29, one above 0x1c, which is 28. An answer cut to 20 bytes has its
  // missing part read as zeros, so it fails on module id 0. The longer name "svc2" is sent with
  // length word 4, the right one for "svc", so that it passes the length check and fails on the
  // name itself.
  const Case cases[] = {
      {"answered", Ans(12, 34, "svc"), none, 0, 12, 34, ""},
      {"another command", Ans(12, 34, "svc"), [](Step& s) { s.wrong_command = true; }, -9998, 7, 8,
       "[qos_client][2816]invalid rsp req-key:%K rsp-cmd:29 rsp-key:%K\n"},
      {"another key", Ans(12, 34, "svc"), [](Step& s) { s.wrong_key = true; }, -9998, 7, 8,
       "[qos_client][2816]invalid rsp req-key:%K rsp-cmd:28 rsp-key:%K+1\n"},
      {"status 5", Ans(12, 34, "svc", 5), none, 5, 7, 8, ""},
      {"status -1", Ans(12, 34, "svc", -1), none, -1, 7, 8, ""},
      {"module id 0", Ans(0, 34, "svc"), none, -9998, 0, 34, "invalid modid=0,cmdid=34,sname=svc\n"},
      {"command id 0", Ans(12, 0, "svc"), none, -9998, 12, 0, "invalid modid=12,cmdid=0,sname=svc\n"},
      {"cut to its header", Ans(12, 34, "svc"), [](Step& s) { s.truncate = 20; }, -9998, 0, 0,
       "invalid modid=0,cmdid=0,sname=svc\n"},
      {"another length word", Ans(12, 34, "svc", 0, 5), none, -9998, 12, 34, "invalid new sname_len=5,sname=svc\n"},
      {"another name", Ans(12, 34, "svz"), none, -9998, 12, 34, "not match new_sname=svz\n"},
      {"a longer name", Ans(12, 34, "svc2", 0, 4), none, -9998, 12, 34, "not match new_sname=svc2\n"},
      // A name field without a NUL is read within its 256 bytes.
      {"a name field without its NUL", Ans(12, 34, std::string(256, 'z'), 0, 4), none, -9998, 12, 34,
       "not match new_sname=" + std::string(256, 'z') + "\n"},
      {"no answer", std::nullopt, none, -9998, 7, 8, ""},
  };
  for (const auto& c : cases) {
    // Without this, `Records()[0]` further down would be the request of the first case, with
    // another key.
    agent_->ClearRecords();
    Step s;
    if (c.answer) {
      s.action = Step::Action::kAnswer;
      s.reply = testing_ruvoagent::Encode(*c.answer);
    } else {
      s.action = Step::Action::kSilent;
    }
    c.change(s);
    agent_->Push(kSnameCmd, s);
    int32_t modid = 7;
    int32_t cmd = 8;
    std::string err = "old text";
    // With no answer to wait for, the timeout is 0, so the silent case does not cost a second.
    EXPECT_EQ(ApiQuerySidOfSname(*transport_, "svc", modid, cmd, c.answer ? 1.0f : 0.0f, err), c.rc) << c.name;
    EXPECT_EQ(modid, c.modid) << c.name;
    EXPECT_EQ(cmd, c.cmd) << c.name;
    ASSERT_TRUE(agent_->WaitForRecords(1)) << c.name;
    const int32_t key = agent_->Records()[0].key();
    if (!c.answer) {
      // The transport's text, then the sender's.
      EXPECT_EQ(err.rfind("[qos_client][", 0), 0u) << err;
      const std::string tail = "ApiQuerySidOfSname tid=" + std::to_string(gettid()) + " sname=svc";
      // The `min` keeps the start from wrapping below zero when `err` is shorter than the tail;
      // the comparison then fails with a readable text instead of `substr` throwing.
      EXPECT_EQ(err.substr(err.size() - std::min(err.size(), tail.size())), tail) << err;
      continue;
    }
    std::string want = c.err;
    // "%K+1" has to be replaced first: "%K" is its beginning, and replacing that first would leave
    // the key followed by a literal "+1". Both loops end because the digits put in contain no
    // "%K".
    for (size_t at; (at = want.find("%K+1")) != std::string::npos;) want.replace(at, 4, std::to_string(key + 1));
    for (size_t at; (at = want.find("%K")) != std::string::npos;) want.replace(at, 2, std::to_string(key));
    EXPECT_EQ(err, want) << c.name;
  }
}

TEST_F(SnameTest, ErrorTextsAreCut) {
  // The appended transport note is cut to 99 characters; the sender's own texts to 511.
  Step silent;
  silent.action = Step::Action::kSilent;
  agent_->Push(kSnameCmd, silent);
  // With 250 characters the transport note would run to far more than 99, so the cut must fall
  // inside the name.
  const std::string name(250, 'q');
  int32_t modid = 0;
  int32_t cmd = 0;
  std::string err;
  EXPECT_EQ(ApiQuerySidOfSname(*transport_, name, modid, cmd, 0.0f, err), -9998);
  const std::string note = err.substr(err.find("ApiQuerySidOfSname tid="));
  EXPECT_EQ(note.size(), 99u) << note;
  Answer(Ans(0, 1, name));
  EXPECT_EQ(ApiQuerySidOfSname(*transport_, name, modid, cmd, 1.0f, err), -9998);
  // This text is 30 + 250 + 1 = 281 characters and arrives whole, so the limit of 99 does not
  // apply to it.
  EXPECT_EQ(err, "invalid modid=0,cmdid=1,sname=" + name + "\n");
  // The length word 251 is right for the requested name, 250 + 1, so the answer gets past that
  // check and fails on the name. The text then carries all 256 bytes of the field, 20 + 256 + 1 =
  // 277 characters, still uncut.
  Answer(Ans(3, 1, std::string(256, 'w'), 0, 251));
  EXPECT_EQ(ApiQuerySidOfSname(*transport_, name, modid, cmd, 1.0f, err), -9998);
  EXPECT_EQ(err, "not match new_sname=" + std::string(256, 'w') + "\n");
}

// The read returns -1 for a name it does not know, -3 for one that has a last-call second but no
// pair, and 0 for a pair. The starting value -7 shows what each result leaves unwritten: -1 writes
// nothing, -3 writes only the last-call second.
TEST_F(SnameTest, NameCache) {
  ClientState& s = *state_;
  int32_t modid = -7;
  int32_t cmd = -7;
  int32_t last = -7;
  EXPECT_EQ(s.get_sname_sid_map_cache("a", modid, cmd, last), -1);
  EXPECT_EQ(last, -7);
  s.set_sname_last_call_time("a", 100);
  EXPECT_EQ(s.get_sname_sid_map_cache("a", modid, cmd, last), -3) << "stamped, no pair yet";
  EXPECT_EQ(last, 100);
  EXPECT_EQ(modid, -7);
  s.set_sname_sid_map_cache("a", 12, 34, 105);
  EXPECT_EQ(s.get_sname_sid_map_cache("a", modid, cmd, last), 0);
  EXPECT_EQ(modid, 12);
  EXPECT_EQ(cmd, 34);
  EXPECT_EQ(last, 100) << "a store keeps a last-call second that is set";
  // One store has a module id of 0, the other a command id of -1. Either is enough to have it
  // ignored, and the pair stored earlier stays.
  s.set_sname_sid_map_cache("a", 0, 9, 110);
  s.set_sname_sid_map_cache("a", 9, -1, 110);
  EXPECT_EQ(s.get_sname_sid_map_cache("a", modid, cmd, last), 0);
  EXPECT_EQ(modid, 12) << "a pair with an id below 1 is not stored";
  s.set_sname_sid_map_cache("b", 5, 6, 120);
  // The second store carries an earlier second, 110 after 120. The pair is replaced all the same,
  // but the update second does not go back.
  s.set_sname_sid_map_cache("b", 5, 7, 110);
  const sid_data b = s.g_succ_sname_sid_map.at("b");
  EXPECT_EQ(b._cmd, 7);
  EXPECT_EQ(b._update_tm, 120) << "raised only";
  EXPECT_EQ(b._call_tm, 120) << "set by the first store, when it was 0";
  EXPECT_EQ(s.g_succ_sname_sid_map.count("c"), 0u);
  s.set_sname_sid_map_cache("c", 0, 0, 1);
  EXPECT_EQ(s.g_succ_sname_sid_map.count("c"), 0u) << "no entry for a pair not stored";
}

// A stamp or a store that finds 10,000 entries empties the whole map before doing its own work.
// That happens before the name is looked up or the pair checked: stamping a name already cached
// leaves 1 entry, and a store with an invalid pair leaves 0. At 9,999 the entry is simply added,
// and a read never empties the map.
TEST_F(SnameTest, NameCacheSizeRule) {
  struct Case {
    const char* name;
    size_t before;
    void (*op)(ClientState& s);
    size_t after;
  };
  const Case cases[] = {
      {"stamp at 10,000", 10000, [](ClientState& s) { s.set_sname_last_call_time("new", 1); }, 1},
      {"stamp at 9,999", 9999, [](ClientState& s) { s.set_sname_last_call_time("new", 1); }, 10000},
      {"stamp of a cached name at 10,000", 10000, [](ClientState& s) { s.set_sname_last_call_time("n5", 1); }, 1},
      {"store at 10,000", 10000, [](ClientState& s) { s.set_sname_sid_map_cache("new", 1, 2, 1); }, 1},
      {"store at 9,999", 9999, [](ClientState& s) { s.set_sname_sid_map_cache("new", 1, 2, 1); }, 10000},
      {"invalid store at 10,000", 10000, [](ClientState& s) { s.set_sname_sid_map_cache("new", 0, 2, 1); }, 0},
      {"read at 10,000", 10000,
       [](ClientState& s) {
         int32_t m, c, t;
         s.get_sname_sid_map_cache("n5", m, c, t);
       },
       10000},
  };
  for (const auto& c : cases) {
    state_->g_succ_sname_sid_map.clear();
    for (size_t i = 0; i < c.before; ++i) state_->g_succ_sname_sid_map["n" + std::to_string(i)] = {1, 1, 1, 1};
    c.op(*state_);
    EXPECT_EQ(state_->g_succ_sname_sid_map.size(), c.after) << c.name;
  }
  // This looks at what the last case left behind, the read at 10,000, so that case has to stay
  // last in the table.
  EXPECT_EQ(state_->g_succ_sname_sid_map.count("n5"), 1u);
  EXPECT_EQ(state_->g_succ_sname_sid_map.at("n5")._modid, 1);
}

TEST_F(SnameTest, LookupUsesTheCacheFor60SecondsAfterTheLastRequest) {
  // Two answers are queued, for the requests at t and at t + 61. The calls in between must not use
  // one up.
  Answer(Ans(12, 34, "svc"), 2);
  int32_t modid = 0;
  int32_t cmd = 0;
  std::string err;
  // Starts as true so that the false expected after the first call can only have been written by
  // it.
  bool switched = true;
  const int32_t t = Now();
  // A second for an answer, the least for none.
  const auto resolve = [&](int32_t at, float timeout = 1.0f) {
    // The pair is cleared before each call, so ids shown in a result come from that call and not
    // from the one before. `at` is the second handed to the lookup; the fake clock itself does not
    // move in this test.
    modid = cmd = 0;
    const int32_t rc = ResolveSnameSid(*transport_, "svc", modid, cmd, timeout, at, err, switched);
    return rc == 0 ? std::to_string(modid) + "/" + std::to_string(cmd) : std::to_string(rc) + ": " + err;
  };
  EXPECT_EQ(resolve(t), "12/34");
  EXPECT_FALSE(switched);
  EXPECT_EQ(agent_->Records().size(), 1u);
  EXPECT_EQ(resolve(t + 30), "12/34") << "resolved 30 s ago";
  EXPECT_EQ(resolve(t + 60), "12/34");
  EXPECT_EQ(agent_->Records().size(), 1u) << "no datagram within 60 s";
  EXPECT_EQ(resolve(t + 61), "12/34");
  EXPECT_EQ(agent_->Records().size(), 2u) << "61 s after the last request";
  EXPECT_EQ(state_->g_succ_sname_sid_map.at("svc")._call_tm, t + 61);

  // The agent falls silent: the failed request still stamps the name, so the old pair serves
  // for 60 s more.
  Step silent;
  silent.action = Step::Action::kSilent;
  silent.times = 0;
  agent_->Push(kSnameCmd, silent);
  // The last request was at t + 61, so t + 122 is 61 s later and a new one goes out. Its failure
  // moves the stamp to t + 122, which is why t + 150 is served from the cache and t + 183, again
  // 61 s later, sends once more.
  EXPECT_EQ(resolve(t + 122, 0.0f).substr(0, 7), "-9998: ") << "no answer, no name file";
  EXPECT_EQ(agent_->Records().size(), 3u);
  EXPECT_EQ(resolve(t + 150), "12/34");
  EXPECT_EQ(agent_->Records().size(), 3u);
  // With no answer the static map answers.
  Names(kNameCacheFile, "svc 5 6\n", kStart - 10);
  // The name file is found although the clock has stood still since the look at t + 122, because a
  // look that finds no file does not start the wait between checks.
  EXPECT_EQ(resolve(t + 183, 0.0f), "5/6");
  EXPECT_EQ(agent_->Records().size(), 4u);
}

TEST_F(SnameTest, LookupWithTheAgentDeadUsesOnlyTheStaticMap) {
  Names(kNameCacheFile, "svc 5 6\n", kStart - 10);
  // The heartbeat is an hour behind the fake clock, so the agent counts as dead. In the test
  // before this one there is no heartbeat file, and there the agent is asked.
  ASSERT_TRUE(files_.WriteHeartbeat(kStart - 3600));
  state_->set_sname_sid_map_cache("svc", 12, 34, Now());
  int32_t modid = 0;
  int32_t cmd = 0;
  std::string err;
  bool switched = false;
  EXPECT_EQ(ResolveSnameSid(*transport_, "svc", modid, cmd, 1.0f, Now(), err, switched), 0);
  EXPECT_TRUE(switched);
  EXPECT_EQ(modid, 5) << "not the cached pair";
  EXPECT_EQ(cmd, 6);
  // A name missing from the static map fails at once; even then no request is sent, as the empty
  // record list confirms.
  EXPECT_EQ(ResolveSnameSid(*transport_, "other", modid, cmd, 1.0f, Now(), err, switched), -9998);
  EXPECT_TRUE(agent_->Records().empty());
}

TEST(SnameFileTest, Table) {
  testing_support::TempDir dir("ruvoapi");
  const std::string path = dir.Path("names");
  // 295 characters and " 1 2" make 299 bytes, exactly what one read of a line takes. The 101 bytes
  // of `y` then form a line of their own, so one 400-byte line gives two names.
  const std::string x(295, 'x');
  const std::string y = "y 3 4" + std::string(95, ' ') + "\n";
  struct Case {
    const char* name;
    std::string text;
    std::string shown;  // the map after the load (it held "old=1/1; ")
    std::string err;    // with "F" for the file's path
    bool clean;         // the modification second is taken
  };
  const std::string bad0 = "FILE[static_sname_map] LINE[109] invalid format file=F,has read 0 line\n";
  // Bad lines are passed over and the good ones kept, and the count in the text is that of the
  // good lines. One good line is enough to replace the whole old map; with none the old map stays.
  // The modification second is taken only from a file without a bad line. "c 012 1" is bad because
  // of the leading zero, while further tokens after the two ids are ignored.
  const Case cases[] = {
      {"a name and two ids", "name 12 34\n", "name=12/34; ", "", true},
      {"a name and one id", "name 12\n", "old=1/1; ", bad0, false},
      {"a CR before the line end", "name 12 34\r\n", "old=1/1; ", bad0, false},
      {"a later line wins", "a 1 2\nb 5 6\na 3 4\n", "a=3/4; b=5/6; ", "", true},
      {"a 400-byte line: 299 bytes, then the rest", x + " 1 2" + y, x + "=1/2; y=3/4; ", "", true},
      {"bad lines and a good one", "a 1 2\nbad\nb 3\nc 012 1\n", "a=1/2; ",
       "FILE[static_sname_map] LINE[109] invalid format file=F,has read 1 line\n", false},
      {"an empty line between", "a 1 2\n\nb 3 4\n", "a=1/2; b=3/4; ",
       "FILE[static_sname_map] LINE[109] invalid format file=F,has read 2 line\n", false},
      {"an empty file", "", "old=1/1; ", "FILE[static_sname_map] LINE[117] empty sname_sid file=F\n", false},
      {"only a line end", "\n", "old=1/1; ", bad0, false},
      {"blanks: spaces and tabs, leading and between", "  a\t1  2 more tokens\n", "a=1/2; ", "", true},
      {"no last line end", "a 1 2", "a=1/2; ", "", true},
      {"ids in the strict form", "a +1 -2\n", "a=1/-2; ", "", true},
      {"an id 0x10", "a 0x10 2\n", "old=1/1; ", bad0, false},
  };
  for (const auto& c : cases) {
    SnameMap map{{"old", {1, 1}}};
    int64_t mtime = 1;
    std::string err;
    PutFile(path, c.text);
    // True says only that the file could be opened and read; a file with bad lines, or an empty
    // one, gives true as well.
    EXPECT_TRUE(static_sname_map::ReloadFile(path, map, mtime, err)) << c.name;
    EXPECT_EQ(ShowNames(map), c.shown) << c.name;
    std::string want = c.err;
    // The search is for "=F" because the text itself begins with "FILE". The replacement starts
    // one further on, so the equals sign stays.
    if (const size_t at = want.find("=F"); at != std::string::npos) want.replace(at + 1, 1, path);
    EXPECT_EQ(err, want) << c.name;
    struct stat st{};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(mtime, c.clean ? static_cast<int64_t>(st.st_mtime) : 1) << c.name;
  }
  // Not to be opened: false, the map as it was.
  SnameMap map{{"old", {1, 1}}};
  int64_t mtime = 1;
  std::string err;
  EXPECT_FALSE(static_sname_map::ReloadFile(dir.Path("none"), map, mtime, err));
  EXPECT_EQ(err, "FILE[static_sname_map] LINE[37]:fail to open sname_map file=" + dir.Path("none") +
                     ",errno=2,No such file or directory\n");
  ::chmod(path.c_str(), 0666);
  // The file exists, left by the last case, so its mode alone has it refused. Map and second must
  // stay as they were, just as for a file that is missing.
  EXPECT_FALSE(static_sname_map::ReloadFile(path, map, mtime, err));
  EXPECT_EQ(err, "FILE[static_sname_map] LINE[37]:refused sname_map file=" + path + ",writable by others\n");
  EXPECT_EQ(ShowNames(map), "old=1/1; ");
  EXPECT_EQ(mtime, 1);
}

TEST(SnameFileTest, ChangeCheck) {
  testing_support::TempDir dir("ruvoapi");
  testing_ruvoagent::AgentFiles files(dir.path());
  const std::string path = files.Path(kNameCacheFile);
  ASSERT_TRUE(files.WriteText(kNameCacheFile, "a 1 2\n"));
  ASSERT_TRUE(files.SetModified(kNameCacheFile, 500));
  // `mtime` is the second the caller remembers, while the file's own is 500, so 400 means changed
  // and 500 unchanged.
  struct Case {
    const char* name;
    int64_t now, checkTm, mtime;
    bool reload;
    int64_t checkAfter;
  };
  // The file is looked at once 5 s have passed since the last check: 1005 - 1000 is enough, 1004 -
  // 1000 is not. A look moves the check second on whether or not the file changed. A clock at 0
  // looks regardless of the interval, but one that has merely gone back, 990 after 1000, does not.
  const Case cases[] = {
      {"never looked at", 1000, 0, 0, true, 1000},
      {"changed, 5 s on", 1005, 1000, 400, true, 1005},
      {"unchanged, 5 s on", 1005, 1000, 500, false, 1005},
      {"changed, 4 s on", 1004, 1000, 400, false, 1000},
      {"a clock at 0", 0, 1000, 400, true, 0},
      {"a clock gone back", 990, 1000, 400, false, 1000},
  };
  for (const auto& c : cases) {
    int64_t checkTm = c.checkTm;
    std::string err;
    EXPECT_EQ(static_sname_map::IsNeedReload(path, c.now, checkTm, c.mtime, err), c.reload) << c.name;
    EXPECT_EQ(checkTm, c.checkAfter) << c.name;
    EXPECT_EQ(err, "") << c.name;
  }
  int64_t checkTm = 0;
  std::string err;
  EXPECT_FALSE(static_sname_map::IsNeedReload(dir.Path("none"), 1000, checkTm, 0, err));
  EXPECT_EQ(err, "read file=" + dir.Path("none") + ",err=2,No such file or directory");
  EXPECT_EQ(checkTm, 0) << "the next call looks again";
  ::chmod(path.c_str(), 0646);
  EXPECT_FALSE(static_sname_map::IsNeedReload(path, 1000, checkTm, 0, err));
  // `err` still held the text of the call before, so this also shows that the new text replaces
  // the old instead of being added to it.
  EXPECT_EQ(err, "read file=" + path + ",refused:writable by others");
  EXPECT_EQ(checkTm, 0);
  const std::string longPath = dir.Path(std::string(200, 'l'));
  EXPECT_FALSE(static_sname_map::IsNeedReload(longPath, 1000, checkTm, 0, err));
  EXPECT_EQ(err.size(), 127u) << "cut to 127 characters";
}

TEST_F(SnameTest, StaticMapBothFilesMissing) {
  EXPECT_EQ(Static(""), "false: FILE[static_sname_map] LINE[132][GetSid],invalid parameter sname length=0\n");
  // Both files fail, but only the text of the backup file, the second one tried, is left.
  const std::string missing = "false: read file=" + files_.Path(kNameBackupFile) + ",err=2,No such file or directory";
  EXPECT_EQ(Static("a"), missing);
  EXPECT_EQ(Static("a"), missing);
  // Both are looked at again on each call, in the same second too.
  Names(kNameBackupFile, "a 3 4\n", kStart - 20);
  // The name is found in the backup file, yet the note on the missing cache file stays in the
  // text. A caller must judge by the return value, not by whether the text is empty.
  EXPECT_EQ(Static("a"), "3/4 with read file=" + files_.Path(kNameCacheFile) + ",err=2,No such file or directory");
  Names(kNameCacheFile, "a 1 2\n", kStart - 20);
  EXPECT_EQ(Static("a"), "1/2");
}

TEST_F(SnameTest, StaticMapFromCacheThenBackup) {
  Names(kNameCacheFile, "a 1 2\n", kStart - 20);
  Names(kNameBackupFile, "b 3 4\nbad\n", kStart - 20);
  EXPECT_EQ(Static("a"), "1/2");
  EXPECT_EQ(Static("b"), "3/4 with FILE[static_sname_map] LINE[109] invalid format file=" +
                             files_.Path(kNameBackupFile) + ",has read 1 line\n");
  // The clock has not moved, so the backup file is not read again and its format note is gone;
  // what is left is the plain "not found".
  EXPECT_EQ(Static("c"), "false: FILE[static_sname_map] LINE[167][GetSid],NOT FOUND,invalid sname[c]\n");
  // A backup file that gave no name: the map stays empty, and once it is not read again the
  // lookup says so.
  Names(kNameBackupFile, "bad\n", kStart - 10);
  // A new state starts with empty maps. `state_` still holds "b" from the earlier backup file and
  // could not show what happens when that file never gave a name.
  auto fresh = std::make_unique<ClientState>(Options{dir_.path(), "/tmp/", clock_, 8888});
  std::string err;
  int32_t modid = 0;
  int32_t cmd = 0;
  EXPECT_FALSE(fresh->g_static_sname_map.GetSid("c", modid, cmd, err));
  EXPECT_EQ(err, "FILE[static_sname_map] LINE[109] invalid format file=" + files_.Path(kNameBackupFile) +
                     ",has read 0 line\n");
  err.clear();
  EXPECT_FALSE(fresh->g_static_sname_map.GetSid("c", modid, cmd, err));
  // The size of 1 is the one name, "a", that the cache file gave.
  EXPECT_EQ(err, "FILE[static_sname_map] LINE[159] empty file name2sid.backup, cache size=1\n");
  err = "earlier text";
  EXPECT_FALSE(fresh->g_static_sname_map.GetSid("c", modid, cmd, err));
  EXPECT_EQ(err, "earlier text") << "added only to an empty text";
}

TEST_F(SnameTest, StaticMapChangeSeenFiveSecondsAfterTheLastCheck) {
  Names(kNameCacheFile, "a 1 2\n", kStart - 20);
  EXPECT_EQ(Static("a"), "1/2");
  Advance(1);
  Names(kNameCacheFile, "a 3 4\n", kStart - 10);
  Advance(3);
  EXPECT_EQ(Static("a"), "1/2") << "4 s after the check";
  Advance(1);
  EXPECT_EQ(Static("a"), "3/4") << "5 s after it";
  // The same text with a new second is read again; one without is not.
  Names(kNameCacheFile, "a 5 6\n", kStart - 10);
  Advance(5);
  EXPECT_EQ(Static("a"), "3/4");
}

TEST_F(SnameTest, StaticMapReadsATornFileAgain) {
  Names(kNameCacheFile, "a 1 2\n", kStart - 20);
  EXPECT_EQ(Static("a"), "1/2");
  // Caught half-written: what it gave is used, and it is read again at the next look.
  Names(kNameCacheFile, "a 5 6\nb 7", kStart - 10);
  Advance(5);
  EXPECT_EQ(Static("a"), "5/6 with FILE[static_sname_map] LINE[109] invalid format file=" +
                             files_.Path(kNameCacheFile) + ",has read 1 line\n");
  // The second is deliberately that of the torn file. The file is read again only because an
  // incomplete read does not record its second.
  Names(kNameCacheFile, "a 5 6\nb 7 8\n", kStart - 10);
  Advance(5);
  EXPECT_EQ(Static("b"), "7/8") << "the finished file of the same second";
  // Read clean: not again until its second changes.
  Names(kNameCacheFile, "a 5 6\nb 9 9\n", kStart - 10);
  Advance(5);
  EXPECT_EQ(Static("b"), "7/8");
  // An empty file is read again as well, and leaves the names in force meanwhile.
  Names(kNameCacheFile, "", kStart - 5);
  Advance(5);
  EXPECT_EQ(Static("b"),
            "7/8 with FILE[static_sname_map] LINE[117] empty sname_sid file=" + files_.Path(kNameCacheFile) + "\n");
  // Again the second of the file before it, the empty one, which was not recorded either.
  Names(kNameCacheFile, "b 1 1\n", kStart - 5);
  Advance(5);
  EXPECT_EQ(Static("b"), "1/1");
}

}  // namespace
}  // namespace ruvoapi

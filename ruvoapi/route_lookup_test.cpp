// The route lookup against the route agent's stand-in, on a fake clock: the batch request's bytes
// and keys, the answer rules, the weighted round robin and its bounds, the fall-backs, the
// service-name path, the time-out and ApiInitRoute.
#include "ruvoapi/route_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"
#include "ruvoapi/helpers.h"
#include "ruvoapi/report.h"
#include "ruvoapi/report_testing.h"
#include "ruvoapi/route_cache.h"
#include "testing/ruvoagent/files.h"
#include "testing/support/temp_dir.h"

namespace ruvoapi {
namespace route_lookup_testing {
namespace {

namespace agent = testing_ruvoagent;

// The absolute times in these tests are built from this second: Now() adds microseconds to it, and
// List() sets the route expiry to kStart + 30.
constexpr int64_t kStart = 1700000000;

uint32_t Ip(const char* text) {
  uint32_t ip = 0;
  pton(text, ip);
  return ip;
}

// Two separate limits go into the answer: route_expire, an absolute second that ends up in
// _route_expire_tm, and valid_ms, which makes the stored list usable for 10 s. The result defaults
// to 1, for which the client stores the list; the cases below show 0, 7 and -10000 leaving an
// earlier list as it was.
agent::BatchAnswer List(int32_t modid, int32_t cmd, std::vector<agent::BatchServer> servers, int32_t result = 1) {
  agent::BatchAnswer a;
  a.result = result;
  a.modid = modid;
  a.cmd = cmd;
  a.route_expire = static_cast<int32_t>(kStart) + 30;
  a.valid_ms = 10000;
  a.servers = std::move(servers);
  return a;
}

agent::Step Answering(const agent::BatchAnswer& a) { return agent::Answering(agent::Encode(a)); }

agent::Step Silent() { return agent::Silence(); }

// The address, port and flow keep their defaults, so a lookup that fills nothing in still prints
// as ":0 flow=0" through Route().
QOSREQUESTtag Request(int32_t modid, int32_t cmd) {
  QOSREQUESTtag r;
  r._modid = modid;
  r._cmd = cmd;
  return r;
}

std::string Route(const QOSREQUESTtag& r) {
  return r._host_ip + ":" + std::to_string(r._host_port) + " flow=" + std::to_string(r._flow);
}

// A client state over its own directory on a fake clock at kStart, caller id 77, with a stand-in
// that answers only what a test pushes (one-way reports are never answered).
class RouteLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = SilentAgent();
    ASSERT_NE(agent_, nullptr);
    Fresh();
  }
  // A new state and directory (the stand-in stays, its script and records emptied).
  void Fresh() {
    // The old client is destroyed before the next one is built, so pointers and references taken
    // earlier, such as those from Stored(), are dead after this call. The three raw pointers below
    // are borrowed from client_ and have to be set again each time.
    client_.reset();
    client_ = std::make_unique<AgentClient>(*agent_, kStart);
    dir_ = client_->dir.get();
    state_ = client_->state.get();
    transport_ = client_->transport.get();
    // Only what a test pushes is answered: one-way reports never are.
    agent_->SetScript({});
    agent_->Push(agent::kAnyCommand, Silent());
    // Cleared last, so that counts such as BatchRecords().size() start from zero in each loop case
    // that calls Fresh().
    agent_->ClearRecords();
  }
  // Made on each call, because Fresh() gives the client another directory and a path kept from
  // before would name the old one.
  agent::AgentFiles Files() { return agent::AgentFiles(dir_->path()); }
  // Splits the offset into whole seconds and the rest: 9999999 gives kStart + 9 and 999999 µs,
  // 10000000 gives kStart + 10 and 0 µs. A negative offset would leave tv_usec negative, so a test
  // that goes back in time changes tv_sec itself.
  timeval Now(int64_t plusUs = 0) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(kStart + plusUs / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(plusUs % 1000000);
    return tv;
  }
  // Goes straight to the batch get, so no pick or fall-back hides its return code. The time is
  // fixed at kStart, whatever clockOffset_ says, and the name reappears in error texts as
  // "sname=svc".
  int32_t Batch(int32_t modid, int32_t cmd, float timeout = 0.2f) {
    const timeval now = Now();
    return BatchGetRoute(*transport_, gettid(), Request(modid, cmd), "svc", timeout, &now, err_);
  }
  // err_ is seeded first, so that a text the lookup fails to replace would show up in an exact
  // comparison. The clock moves only through the time passed in, by clockOffset_ whole seconds.
  int32_t Lookup(QOSREQUESTtag& req, float timeout = 0.2f, const std::string& sname = "") {
    err_ = "earlier text";
    const timeval now = Now(static_cast<int64_t>(clockOffset_) * 1000000);
    return ApiGetRoute(*transport_, req, sname, timeout, err_, &now);
  }
  // The pointer leads into state_, so it must not be kept across Fresh().
  server_info_of_sid* Stored(int32_t modid, int32_t cmd) { return FindServerList(*state_, SidKey(modid, cmd)); }
  // The first server's address of the stored list, or "none".
  std::string StoredFirst(int32_t modid, int32_t cmd) {
    const server_info_of_sid* l = Stored(modid, cmd);
    if (l == nullptr) return "none";
    if (l->_servers.empty()) return "empty";
    return l->_servers.front()._host_ip;
  }
  // Counts the calling thread's entries in g_get_route under the route mutex. It uses find()
  // rather than operator[], because looking must not create an entry for a thread that has none;
  // that case counts as 0.
  size_t PendingUses() {
    std::lock_guard lock(state_->s_route_mutex_);
    const auto it = state_->g_get_route.find(gettid());
    return it == state_->g_get_route.end() ? 0 : it->second.size();
  }
  // The batch requests the stand-in received.
  std::vector<agent::Record> BatchRecords() {
    std::vector<agent::Record> out;
    for (const agent::Record& r : agent_->Records()) {
      if (r.command() == agent::kBatchGet) out.push_back(r);
    }
    return out;
  }

  // Declared before client_, which is built on *agent_: members are destroyed in reverse order, so
  // the client goes while its agent still exists.
  std::unique_ptr<agent::Agent> agent_;
  std::unique_ptr<AgentClient> client_;
  testing_support::TempDir* dir_ = nullptr;
  ClientState* state_ = nullptr;
  Transport* transport_ = nullptr;
  std::string err_;
  // Seconds that Lookup() adds to kStart. Fresh() does not reset it.
  int clockOffset_ = 0;
};

TEST(BatchRequestTest, GoldenBytesAndTheAgentsReading) {
  const std::string bytes = BatchRequest(0x01020304, 5, 7, 0x0a0b0c0d);
  // The words are little-endian: the length 36 at offset 4, the key 7 at 8, the modid at 20
  // (0x01020304 as 4, 3, 2, 1), the cmd at 24, the thread id at 28 and the marker at 32, where
  // 0xf9, 0x75 reads as 0x75f9, which is 30201.
  const unsigned char expected[36] = {0x18, 0, 0, 0, 36, 0, 0, 0, 7, 0, 0, 0, 0,    0,    0,    0,    0, 0,
                                      0,    0, 4, 3, 2, 1, 5, 0, 0, 0, 0x0d, 0x0c, 0x0b, 0x0a, 0xf9, 0x75, 0, 0};
  EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
  const auto r = agent::DecodeBatchRequest(bytes);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->marker, 30201);
  EXPECT_EQ(r->tid, 0x0a0b0c0d);
}

// Both requests come from one thread and one state, so their keys must be 0 and 1; a key that
// stayed the same would let an answer to the first request pass for an answer to the second.
TEST_F(RouteLookupTest, EachBatchRequestTakesTheThreadsNextCounterKey) {
  agent_->Push(agent::kBatchGet, Answering(List(1, 2, {{"10.0.0.1", 80, 100}})));
  agent_->Push(agent::kBatchGet, Answering(List(1, 3, {{"10.0.0.2", 80, 100}})));
  EXPECT_EQ(Batch(1, 2), 0) << err_;
  EXPECT_EQ(Batch(1, 3), 0) << err_;
  const auto records = BatchRecords();
  ASSERT_EQ(records.size(), 2u);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].bytes.size(), 36u);
    EXPECT_EQ(records[i].problem, "");
    const auto r = agent::DecodeBatchRequest(records[i].bytes);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->key, static_cast<int32_t>(i)) << "the thread's counter, from 0";
    EXPECT_EQ(r->tid, gettid());
    EXPECT_EQ(r->marker, 30201);
    EXPECT_EQ(r->modid, 1);
    EXPECT_EQ(r->cmd, static_cast<int32_t>(2 + i));
  }
  EXPECT_EQ(StoredFirst(1, 2), "10.0.0.1");
  EXPECT_EQ(StoredFirst(1, 3), "10.0.0.2");
  // g_task_send_ctl is read under the same mutex as the route maps. The expected value is the
  // answer's route_expire, not the 10 s validity of the list.
  std::lock_guard lock(state_->s_route_mutex_);
  EXPECT_EQ(state_->g_task_send_ctl[gettid()]._route_expire_tm, kStart + 30);
}

// Each case follows a good answer that stored a list of 10.0.0.1; what the case's answer does to
// the result, the error text and that list.
TEST_F(RouteLookupTest, TheAnswerRules) {
  struct Case {
    const char* what;
    agent::Step step;
    int32_t rc;
    std::string errHas;
    std::string stored;  // the list's first server afterwards
  };
  auto with = [](auto change) {
    agent::Step s = Answering(List(1, 2, {{"10.0.0.9", 90, 100}}));
    change(s);
    return s;
  };
  // A good answer with one server has 46 bytes: 36 of header and 10 for the server. A length word
  // of 56 therefore claims a second server that did not arrive, and 45 leaves 9 bytes, less than
  // one server. The key in the texts is 1 because the good answer before each case used up key 0.
  const Case cases[] = {
      {"shorter than the header", with([](agent::Step& s) { s.truncate = 30; }), -9996,
       "BatchGetRoute invalid rsp pack, recv_len=30, pack_len=46", "10.0.0.1"},
      {"a length word that lies", with([](agent::Step& s) { s.length_word = 56; }), -9996,
       "BatchGetRoute invalid rsp pack, recv_len=46, pack_len=56", "10.0.0.1"},
      {"a body of 9 bytes",
       with([](agent::Step& s) {
         // Both are set to 45, so that the length word agrees with the bytes received and only the
         // incomplete server entry is left to object to.
         s.truncate = 45;
         s.length_word = 45;
       }),
       -9996, "BatchGetRoute invalid rsp pack, recv_len=45, pack_len=45", "10.0.0.1"},
      {"a bigger key", with([](agent::Step& s) { s.wrong_key = true; }), -9996,
       "BatchGetRoute key=1,recv big key=2,recv_len=46, pack_len=46", "10.0.0.1"},
      {"a smaller key, then the right one", with([](agent::Step& s) { s.stale_key_first = true; }), 0,
       "BatchGetRoute key=1,recv small key=1,recv_len=46, pack_len=46", "10.0.0.9"},
      {"another service id", Answering(List(1, 3, {{"10.0.0.9", 90, 100}})), -9998,
       "BatchGetRoute not needed sid. req sid[1 2] rsp sid[1 3]", "10.0.0.1"},
      {"the agent's refusal", Answering(List(1, 2, {}, -10000)), -10000, "sname=svc rtn=-10000", "10.0.0.1"},
      {"another result", Answering(List(1, 2, {}, 7)), 7, "BatchGetRoute mod=1 cmd=2 tid=", "10.0.0.1"},
      {"the result 0 stores nothing", Answering(List(1, 2, {}, 0)), 0, "", "10.0.0.1"},
      {"no answer", Silent(), -9996, "sname=svc", "10.0.0.1"},
  };
  for (const Case& c : cases) {
    Fresh();
    agent_->Push(agent::kBatchGet, Answering(List(1, 2, {{"10.0.0.1", 80, 100}})));
    ASSERT_EQ(Batch(1, 2), 0) << err_;
    agent_->Push(agent::kBatchGet, c.step);
    // The seed must be gone afterwards in every case, the successful ones included.
    err_ = "earlier";
    EXPECT_EQ(Batch(1, 2, 0.05f), c.rc) << c.what;
    EXPECT_NE(err_.find(c.errHas), std::string::npos) << c.what << ": " << err_;
    EXPECT_EQ(err_.find("earlier"), std::string::npos) << c.what;
    EXPECT_EQ(StoredFirst(1, 2), c.stored) << c.what;
  }
}

// What the lookup makes of the batch get's outcomes, with a static route and a last route there
// to fall back on.
TEST_F(RouteLookupTest, TheLookupsFallBacksAfterTheBatchGet) {
  struct Case {
    const char* what;
    agent::Step step;
    bool staticRoute, lastRoute;
    int32_t rc;
    std::string route;
    size_t uses;
  };
  // The order under test is static table first, then last route, then the batch get's own code.
  // The refusal -10000 skips both. A result of 0 or an empty list counts as a finished batch get,
  // so the lookup goes on to its second pick, and that pick's -9998 is returned even where a
  // static route exists. A pick from the list and a last route each leave one pending use; a
  // static route leaves none.
  const Case cases[] = {
      {"the agent's refusal: no fall-back", Answering(List(1, 2, {}, -10000)), true, true, -10000, ":0 flow=0", 0},
      {"7: the static table", Answering(List(1, 2, {}, 7)), true, true, 0, "10.0.0.7:87 flow=0", 0},
      {"7: the last route, reported", Answering(List(1, 2, {}, 7)), false, true, 0, "10.0.0.8:88 flow=1", 1},
      {"7: neither", Answering(List(1, 2, {}, 7)), false, false, 7, ":0 flow=0", 0},
      {"silent: the static table", Silent(), true, true, 0, "10.0.0.7:87 flow=0", 0},
      {"silent: the last route", Silent(), false, true, 0, "10.0.0.8:88 flow=1", 1},
      {"silent: the exchange's code", Silent(), false, false, -9996, ":0 flow=0", 0},
      {"result 0: the second pick's code", Answering(List(1, 2, {}, 0)), true, true, -9998, ":0 flow=0", 0},
      {"an empty list: no fall-back", Answering(List(1, 2, {})), true, false, -9998, ":0 flow=0", 0},
      {"a list: its first pick", Answering(List(1, 2, {{"10.0.0.1", 80, 5}})), true, true, 0, "10.0.0.1:80 flow=0",
       1},
  };
  for (const Case& c : cases) {
    Fresh();
    agent_->Push(agent::kBatchGet, c.step);
    // No heartbeat is opened here, so the agent is not judged dead and the static table comes into
    // play only after the batch get has failed.
    if (c.staticRoute) ASSERT_TRUE(Files().WriteStaticRoutes(2, {{1, 2, "10.0.0.7", 87, 100}}));
    if (c.lastRoute) update_lastroute(*state_, 1, 2, Ip("10.0.0.8"), 88, 4);
    QOSREQUESTtag req = Request(1, 2);
    EXPECT_EQ(Lookup(req, 0.05f), c.rc) << c.what << ": " << err_;
    EXPECT_EQ(Route(req), c.route) << c.what;
    EXPECT_EQ(PendingUses(), c.uses) << c.what;
    // Holds for the rows with a static route too: the agent is asked once before the table is
    // used.
    EXPECT_EQ(BatchRecords().size(), 1u) << c.what;
  }
  // The second pick's text reaches the caller.
  Fresh();
  agent_->Push(agent::kBatchGet, Answering(List(1, 2, {}, 0)));
  QOSREQUESTtag req = Request(1, 2);
  EXPECT_EQ(Lookup(req), -9998);
  EXPECT_EQ(err_, "AllocServer tid=" + std::to_string(gettid()) + " mod=1 cmd=2, no find tid");
}

TEST_F(RouteLookupTest, AStoredListServesLookupsWithoutTheAgentUntilItExpires) {
  // Equal weights make the two picks alternate, so the second lookup must return the second server
  // without a second batch request.
  agent_->Push(agent::kBatchGet, Answering(List(1, 2, {{"10.0.0.1", 80, 2}, {"10.0.0.2", 81, 2}})));
  QOSREQUESTtag a = Request(1, 2);
  ASSERT_EQ(Lookup(a), 0) << err_;
  QOSREQUESTtag b = Request(1, 2);
  ASSERT_EQ(Lookup(b), 0) << err_;
  EXPECT_EQ(Route(a) + " " + Route(b), "10.0.0.1:80 flow=0 10.0.0.2:81 flow=0");
  EXPECT_EQ(BatchRecords().size(), 1u);
  EXPECT_EQ(StoredFirst(1, 2), "10.0.0.1");
  // 10 s of validity: past them the list is no longer used and the agent is asked again.
  const timeval justBefore = Now(9999999);
  const timeval atEnd = Now(10000000);
  std::string ip;
  uint16_t port = 0;
  EXPECT_EQ(AllocServer(*state_, gettid(), 1, 2, &justBefore, ip, port, err_), 0);
  EXPECT_EQ(AllocServer(*state_, gettid(), 1, 2, &atEnd, ip, port, err_), -9998);
  EXPECT_EQ(err_, "AllocServer tid=" + std::to_string(gettid()) + " mod=1 cmd=2, expire");
  // 64-bit arithmetic: an hour (3.6e9 µs, past the 32-bit range) later is expired too, and an
  // hour earlier is valid.
  const timeval later = Now(int64_t{3600} * 1000000);
  EXPECT_EQ(AllocServer(*state_, gettid(), 1, 2, &later, ip, port, err_), -9998);
  timeval earlier = Now();
  earlier.tv_sec -= 3600;
  EXPECT_EQ(AllocServer(*state_, gettid(), 1, 2, &earlier, ip, port, err_), 0);
}

// Walks through the refusals in turn: a bad id or a missing time gives -9991, while a missing list
// gives -9998 with a text that tells whether the thread or just the id is unknown.
TEST_F(RouteLookupTest, AllocServersArgumentsAndMissingLists) {
  const timeval now = Now();
  std::string ip;
  uint16_t port = 0;
  const std::string t = std::to_string(gettid());
  EXPECT_EQ(AllocServer(*state_, gettid(), 0, 2, &now, ip, port, err_), -9991);
  // Only the beginning is compared, since the text goes on with the address of `now`, which
  // differs from run to run. A null time prints as a plain 0 and can be compared whole.
  EXPECT_EQ(err_.rfind("AllocServer invalid param. tid=" + t + " mod=0 cmd=2 tm=0x", 0), 0u) << err_;
  EXPECT_EQ(AllocServer(*state_, gettid(), 1, 2, nullptr, ip, port, err_), -9991);
  EXPECT_EQ(err_, "AllocServer invalid param. tid=" + t + " mod=1 cmd=2 tm=0");
  EXPECT_EQ(AllocServer(*state_, gettid(), 1, 2, &now, ip, port, err_), -9998);
  EXPECT_EQ(err_, "AllocServer tid=" + t + " mod=1 cmd=2, no find tid");
  server_info_of_sid l;
  l._servers = {{"10.0.0.1", 80, 1}};
  l._valid_until = Now(1000);
  // Stores a list for cmd 3, so the thread is now known while cmd 2 still has no list; the same
  // call then changes from "no find tid" to "no find sid".
  SaveServer(*state_, gettid(), 1, 3, std::move(l));
  EXPECT_EQ(AllocServer(*state_, gettid(), 1, 2, &now, ip, port, err_), -9998);
  EXPECT_EQ(err_, "AllocServer tid=" + t + " mod=1 cmd=2, no find sid");
  EXPECT_EQ(BatchGetRoute(*transport_, gettid(), Request(1, 2), "svc", 0.1f, nullptr, err_), -9991);
  EXPECT_EQ(err_, "BatchGetRoute invalid param. tid[" + t + "] modid[1] cmdid[2] tm_val[0]");
}

// The weighted round robin on lists stored directly.
class RoundRobinTest : public RouteLookupTest {
 protected:
  // Stores servers 10.0.0.1, 10.0.0.2, ... with `weights` (negative: probe servers).
  server_info_of_sid& Store(const std::vector<int32_t>& weights) {
    server_info_of_sid l;
    for (size_t i = 0; i < weights.size(); ++i) {
      server_item s{"10.0.0." + std::to_string(i + 1), static_cast<uint16_t>(80 + i), weights[i]};
      (weights[i] < 0 ? l._probe_servers : l._servers).push_back(s);
    }
    l._valid_until = Now(1000000);
    EXPECT_EQ(SaveServer(*state_, gettid(), 1, 2, std::move(l)), 0);
    // `l` has been moved from, so the list is fetched again from the state. The reference is good
    // until Fresh() destroys that state.
    return *Stored(1, 2);
  }
  // The picks until the list refuses (at most `limit`): one letter per pick, A for 10.0.0.1.
  std::string Picks(size_t limit = 100000) {
    // Each pick uses the list up, so a second call goes on where the first one stopped. When the
    // list refuses, err_ keeps the reason for Suffix() to read; when `limit` ends the loop, it
    // does not.
    std::string out;
    const timeval now = Now();
    for (size_t i = 0; i < limit; ++i) {
      std::string ip;
      uint16_t port = 0;
      if (AllocServer(*state_, gettid(), 1, 2, &now, ip, port, err_) != 0) break;
      out += static_cast<char>('A' + (std::stoi(ip.substr(ip.rfind('.') + 1)) - 1));
    }
    return out;
  }
  static std::vector<int32_t> Shares(const server_info_of_sid& l) {
    std::vector<int32_t> out;
    for (const auto& s : l._slots) out.push_back(s._scaled);
    return out;
  }
  // Cuts off the part with the thread id. err_ must contain ", ", because substr() throws when
  // find() returns npos.
  std::string Suffix() const { return err_.substr(err_.find(", ")); }
};

// The largest weight becomes 10 as long as the smallest positive one still gets 1: {3, 1} gives 10
// and 3, {1, 9} gives 1 and 10. With a wider spread the smallest becomes 1 and the others keep
// their ratio: {2, 100} gives 1 and 50. A single server gets 1, a weight of 0 gets 0, and a probe
// server gets no slot at all.
TEST_F(RoundRobinTest, TheShares) {
  struct Case {
    std::vector<int32_t> weights;
    std::vector<int32_t> shares;
  };
  const Case cases[] = {
      {{100, 100}, {10, 10}}, {{3, 1}, {10, 3}},   {{1, 50}, {1, 50}}, {{2, 100}, {1, 50}},
      {{1, 9}, {1, 10}},      {{7}, {1}},          {{0, 5}, {0, 10}},  {{-2, 4}, {1}},
  };
  for (const Case& c : cases) {
    Fresh();
    const server_info_of_sid& l = Store(c.weights);
    EXPECT_EQ(Shares(l), c.shares) << ::testing::PrintToString(c.weights);
    int32_t sum = 0;
    for (const int32_t s : c.shares) sum += s;
    EXPECT_EQ(l._seq_len, sum);
    EXPECT_EQ(l._sequence.size(), static_cast<size_t>(sum));
  }
}

TEST_F(RoundRobinTest, EqualWeightsAlternateThroughBuildingReplayAndRoundRobin) {
  // Shares of 10 and 10 make a recorded round of 20 picks, while the weights allow 200. The picks
  // therefore run well past the first round, and the alternation must survive each change of
  // phase.
  const server_info_of_sid& l = Store({100, 100});
  const std::string picks = Picks();
  std::string alternating;
  for (int i = 0; i < 100; ++i) alternating += "AB";
  EXPECT_EQ(picks, alternating);
  EXPECT_EQ(Suffix(), ", no left server list");
  EXPECT_FALSE(l._building);
  EXPECT_FALSE(l._replaying);
  // The recorded order, as replayed.
  EXPECT_EQ(l._sequence, (std::vector<int32_t>{0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}));
}

TEST_F(RoundRobinTest, ThreeToOneRecordsThirteenPicksAndTheFirstReplayPickEndsTheList) {
  Store({3, 1});
  // The literal is split where the round ends: 13 picks, 10 of A and 3 of B as the shares say,
  // then the single replay pick. The building pass runs its full length although the weights are
  // just 3 and 1; they take effect once it is over.
  EXPECT_EQ(Picks(), "AABAAABAAABAA" "A");
  EXPECT_EQ(Suffix(), ", no left server list");
  // The lookup then asks the agent again.
  agent_->Push(agent::kBatchGet, Answering(List(1, 2, {{"10.0.0.5", 85, 1}})));
  QOSREQUESTtag req = Request(1, 2);
  EXPECT_EQ(Lookup(req), 0) << err_;
  EXPECT_EQ(Route(req), "10.0.0.5:85 flow=0");
  EXPECT_EQ(BatchRecords().size(), 1u);
}

TEST_F(RoundRobinTest, ProbeServersComeFirstAsOftenAsTheirWeightIsNegative) {
  // A and C are probes and get no slot, so B is the only server in the round and its share is 1,
  // not 10.
  Store({-2, 2, -1});
  // The probes A (twice) and C, then B alone: its recorded round of one pick, one replay pick
  // that spends its second use, and nothing left.
  EXPECT_EQ(Picks(), "AACBB");
  EXPECT_EQ(Suffix(), ", no left server list");
}

TEST_F(RoundRobinTest, AOneServerListOfWeightSeven) {
  // With a share of 1 the recorded round is a single pick, so here the weight alone decides that
  // seven picks come out.
  const server_info_of_sid& l = Store({7});
  EXPECT_EQ(Shares(l), std::vector<int32_t>{1});
  EXPECT_EQ(Picks(), "AAAAAAA");
}

// Lists the recorded round could not hold as first written: every weight 0 (an empty round that
// the building pass would write into), a ratio whose scale overflows the 16-bit share, and the
// largest answer of mixed weights (a round of hundreds of millions of picks).
TEST_F(RoundRobinTest, ListsBeyondTheRoundsBoundsPickSafely) {
  Store({0, 0});
  EXPECT_EQ(Picks(), "");
  EXPECT_EQ(Suffix(), ", no server list");

  Fresh();
  // The ratio asks for a share of 40000, which a signed 16-bit number cannot hold, so it is capped
  // at 32767. The round then has 1 + 32767 = 32768 picks, the limit given to Picks() below, and
  // the light server must appear in it exactly once.
  const server_info_of_sid& big = Store({1, 40000});
  EXPECT_EQ(Shares(big), (std::vector<int32_t>{1, 32767}));
  const std::string picks = Picks(32768);
  EXPECT_EQ(picks.size(), 32768u);
  EXPECT_EQ(std::count(picks.begin(), picks.end(), 'A'), 1);
}

TEST_F(RouteLookupTest, TheLargestAnswerFitsAndItsRoundIsBounded) {
  std::vector<agent::BatchServer> servers;
  for (int i = 0; i < 6396; ++i) {
    // Each fifth server is a probe, 1279 of the 6396, which leaves 5117 with weights from 1 to
    // 100000. The multiplication spreads the weights without randomness, so each run sees the same
    // list.
    const int32_t weight = i % 5 == 4 ? -1 : (i * 7919) % 100000 + 1;
    servers.push_back({"10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), static_cast<uint16_t>(i),
                       weight});
  }
  const std::string bytes = agent::Encode(List(1, 2, servers));
  // 36 bytes of header and 10 for each of the 6396 servers.
  ASSERT_EQ(bytes.size(), 36u + 63960u);
  agent_->Push(agent::kBatchGet, Answering(List(1, 2, servers)));
  ASSERT_EQ(Batch(1, 2), 0) << err_;
  const server_info_of_sid* l = Stored(1, 2);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->_servers.size() + l->_probe_servers.size(), 6396u);
  // The round aims at 65536 picks. Rounding can shift each share a little, so the two bounds leave
  // room for one pick per server in either direction.
  EXPECT_LE(l->_seq_len, 65536 + 6396);
  EXPECT_GT(l->_seq_len, 65536 - 6396);
  for (size_t i = 0; i < l->_slots.size(); ++i) {
    EXPECT_GE(l->_slots[i]._scaled, 1) << i;
    // Stops at the first bad share, so that a broken scale does not print thousands of failures.
    if (l->_slots[i]._scaled < 1) break;
  }
  const timeval now = Now();
  std::string ip;
  uint16_t port = 0;
  // The probes, then the first picks of the recorded round (each a pass over 5,117 slots).
  for (int32_t i = 0; i < 3000; ++i) {
    ASSERT_EQ(AllocServer(*state_, gettid(), 1, 2, &now, ip, port, err_), 0) << i << ": " << err_;
  }
}

// An hour-old heartbeat makes the client treat the agent as dead. A static route then comes back
// at once with 4 instead of 0, with no pending use and nothing sent to the agent.
TEST_F(RouteLookupTest, WhileTheAgentIsJudgedDeadTheStaticTableAnswersWithFour) {
  ASSERT_TRUE(Files().WriteHeartbeat(kStart - 3600));
  ASSERT_TRUE(Files().WriteStaticRoutes(2, {{1, 2, "10.0.0.7", 87, 100}}));
  state_->g_static_route_mgr.OpenHeartbeat();
  QOSREQUESTtag req = Request(1, 2);
  EXPECT_EQ(Lookup(req), 4);
  EXPECT_EQ(Route(req), "10.0.0.7:87 flow=0");
  EXPECT_EQ(PendingUses(), 0u);
  EXPECT_TRUE(agent_->Records().empty()) << "no datagram, no notice";
  std::string err;
  EXPECT_EQ(ApiInitRoute(*transport_, 1, 2, 0.05f, err), 0) << "4 maps to 0";
  // Without a static route for the id the lookup goes on as if the agent lived.
  agent_->Push(agent::kBatchGet, Answering(List(1, 3, {{"10.0.0.5", 85, 1}})));
  QOSREQUESTtag other = Request(1, 3);
  EXPECT_EQ(Lookup(other), 0) << err_;
  EXPECT_EQ(Route(other), "10.0.0.5:85 flow=0");
}

// Zero and negative time-outs are replaced by 0.02 s. NaN compares false with everything, so it
// slips past such a check and reaches the transport unchanged.
TEST_F(RouteLookupTest, ATimeOutOfZeroIsTwentyMillisecondsAndNaNIsPassedOn) {
  struct Case {
    float timeout;
    float used;
  };
  const Case cases[] = {{0.0f, 0.02f}, {-1.0f, 0.02f}, {std::numeric_limits<float>::quiet_NaN(), std::nanf("")}};
  for (const Case& c : cases) {
    Fresh();
    agent_->Push(agent::kBatchGet, Silent());
    QOSREQUESTtag req = Request(1, 2);
    EXPECT_EQ(Lookup(req, c.timeout), -9996);
    // The time-out is read from the error text rather than measured, which keeps the test
    // independent of the machine's speed.
    const std::string waited = "usec=" + std::to_string(Send2RecvSecondTimeout(c.used).usec) + ",";
    EXPECT_NE(err_.find(waited), std::string::npos) << c.timeout << ": " << err_;
  }
  // If both time-outs converted to the same number of microseconds, the NaN case could not tell a
  // replaced value from one passed on.
  ASSERT_NE(Send2RecvSecondTimeout(0.02f).usec, Send2RecvSecondTimeout(std::nanf("")).usec);
}

TEST_F(RouteLookupTest, TheServiceNamePath) {
  const std::string t = std::to_string(gettid());
  // Without a service name the id itself must be valid, and modid 0 is not.
  QOSREQUESTtag none = Request(0, 2);
  EXPECT_EQ(Lookup(none), -9991);
  EXPECT_EQ(err_, "ApiFastGetRoute invalid sid[0 2]");

  // The agent names the id, whose list then answers; the name is cached for 60 s.
  agent::SnameAnswer named;
  named.modid = 4;
  named.cmd = 5;
  named.name = "orders";
  agent_->Push(agent::kSnameQuery, agent::Answering(agent::Encode(named)));
  agent_->Push(agent::kBatchGet, Answering(List(4, 5, {{"10.0.0.4", 84, 100}})));
  QOSREQUESTtag req = Request(0, 0);
  EXPECT_EQ(Lookup(req, 0.2f, "orders"), 0) << err_;
  EXPECT_EQ(req._modid, 4);
  EXPECT_EQ(req._cmd, 5);
  EXPECT_EQ(Route(req), "10.0.0.4:84 flow=0");
  const auto queries = [&] {
    size_t n = 0;
    // The comparison yields 0 or 1, so the sum is the number of name queries.
    for (const auto& r : agent_->Records()) n += r.command() == agent::kSnameQuery;
    return n;
  };
  EXPECT_EQ(queries(), 1u);
  // At exactly 60 s the name is still cached, while the 10 s list has run out. The lookup must ask
  // for a new list but not for the name; the silent step pushed next is there in case it does.
  clockOffset_ = 60;
  QOSREQUESTtag cached = Request(0, 0);
  agent_->Push(agent::kSnameQuery, Silent());
  agent_->Push(agent::kBatchGet, Answering(List(4, 5, {{"10.0.0.44", 84, 100}})));
  EXPECT_EQ(Lookup(cached, 0.05f, "orders"), 0) << err_;
  EXPECT_EQ(Route(cached), "10.0.0.44:84 flow=0") << "the list of 10 s had expired: a new one. " << err_;
  EXPECT_EQ(cached._modid, 4) << "from the cache";
  EXPECT_EQ(queries(), 1u);
  agent_->Push(agent::kBatchGet, Silent());
  // Past 60 s the agent is asked again; silent, the static map answers.
  ASSERT_TRUE(Files().WriteNames(false, {{"orders", 6, 7}}));
  // One second further the name has expired too, so the agent gets a second query. It stays
  // silent, and the map file written above supplies 6 and 7.
  clockOffset_ = 61;
  QOSREQUESTtag fromMap = Request(0, 0);
  // The name was resolved, but the batch get for that id meets silence as well. The request keeps
  // the resolved id even though the lookup fails.
  EXPECT_EQ(Lookup(fromMap, 0.05f, "orders"), -9996);
  EXPECT_EQ(fromMap._modid, 6);
  EXPECT_EQ(fromMap._cmd, 7);
  EXPECT_EQ(queries(), 2u);
  QOSREQUESTtag unknown = Request(0, 0);
  EXPECT_EQ(Lookup(unknown, 0.05f, "nobody"), -9998);
}

TEST_F(RouteLookupTest, WhileSwitchedANameResolvesThroughTheStaticMapAlone) {
  ASSERT_TRUE(Files().WriteHeartbeat(kStart - 3600));
  ASSERT_TRUE(Files().WriteStaticRoutes(2, {{6, 7, "10.0.0.6", 86, 100}}));
  ASSERT_TRUE(Files().WriteNames(false, {{"orders", 6, 7}}));
  state_->g_static_route_mgr.OpenHeartbeat();
  // The cache needs both entries, the id and the time of the last call. Both carry the current
  // second, so the name is not too old, and the -9998 below can come only from the cache being
  // passed over.
  state_->set_sname_sid_map_cache("cached", 4, 5, static_cast<int32_t>(kStart));
  state_->set_sname_last_call_time("cached", static_cast<int32_t>(kStart));
  QOSREQUESTtag req = Request(0, 0);
  EXPECT_EQ(Lookup(req, 0.05f, "orders"), 4) << err_;
  EXPECT_EQ(Route(req), "10.0.0.6:86 flow=0");
  QOSREQUESTtag cached = Request(0, 0);
  EXPECT_EQ(Lookup(cached, 0.05f, "cached"), -9998) << "the cache is not read while switched";
  EXPECT_TRUE(agent_->Records().empty());
}

// Bad ids are refused with a text padded with NUL bytes to 512. Otherwise the lookup's code is
// translated: -9998 becomes 5, -10000 and 7 count as success, and other failures such as -9996 and
// -3 pass through.
TEST_F(RouteLookupTest, ApiInitRoute) {
  std::string err = "earlier";
  EXPECT_EQ(ApiInitRoute(*transport_, 0, 5, 0.05f, err), -9991);
  // The size counts the padding, so the text is compared as a prefix and the rest must be NUL to
  // the end.
  ASSERT_EQ(err.size(), 512u);
  const std::string text = "[qos_client][3035]param error modid:0 or cmdid:5 <=0\n";
  EXPECT_EQ(err.substr(0, text.size()), text);
  EXPECT_EQ(err.find_first_not_of('\0', text.size()), std::string::npos);
  EXPECT_EQ(ApiInitRoute(*transport_, 5, -1, 0.05f, err), -9991);

  struct Case {
    const char* what;
    agent::Step step;
    int32_t rc;
  };
  const Case cases[] = {
      {"a list", Answering(List(1, 2, {{"10.0.0.1", 80, 5}})), 0},
      {"-9998: no server list", Answering(List(1, 2, {})), 5},
      {"-10000", Answering(List(1, 2, {}, -10000)), 0},
      {"7", Answering(List(1, 2, {}, 7)), 0},
      {"-9996", Silent(), -9996},
      {"-3", Answering(List(1, 2, {}, -3)), -3},
  };
  for (const Case& c : cases) {
    Fresh();
    agent_->Push(agent::kBatchGet, c.step);
    EXPECT_EQ(ApiInitRoute(*transport_, 1, 2, 0.05f, err), c.rc) << c.what;
  }
}

}  // namespace
}  // namespace route_lookup_testing
}  // namespace ruvoapi

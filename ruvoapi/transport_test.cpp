// The agent transport against the route agent's stand-in on real loopback sockets: the port
// rotations, the receive time-outs, socket replacement, the error texts, request keys, reply
// matching, the sender check, and many threads at once.
#include "ruvoapi/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ruvoapi/helpers.h"
#include "testing/ruvoagent/standin.h"
#include "testing/support/temp_dir.h"

namespace ruvoapi {
namespace {

using testing_ruvoagent::Agent;
using testing_ruvoagent::Step;

// kRouteNty goes out through Send with no reply awaited, the other two through Send2RecvMatched,
// so the agent's records tell the two port rotations apart by command code.
constexpr int32_t kBatch = 0x18;
constexpr int32_t kRouteNty = 0x11;
constexpr int32_t kAddNode = 0x0c;

// Each row holds one time-out in seconds and what the first receive, Send2Recv's second receive
// and Recv's second receive must make of it.
TEST(RecvTimeoutTest, Table) {
  struct Case {
    float t;
    // The two second receives halve differently. For 2.5 both give 1 s 250000 µs, but for 1.0
    // Send2Recv halves the float to 0.5 and gets 500000 µs, while Recv halves the whole second to
    // 0 and the empty fraction falls back to 200000 µs. For 3.0 the second wait is longer than the
    // first, because 3 whole seconds count for nothing and 1 counts.
    RecvTimeout first, send2RecvSecond, recvSecond;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {0.05f, {0, 50000}, {0, 25000}, {0, 25000}},
      {0.02f, {0, 20000}, {0, 10000}, {0, 10000}},
      {0.2f, {0, 200000}, {0, 100000}, {0, 100000}},
      {1.0f, {1, 200000}, {0, 500000}, {0, 200000}},
      {1.5f, {1, 500000}, {0, 750000}, {0, 250000}},
      {2.5f, {2, 500000}, {1, 250000}, {1, 250000}},
      {3.0f, {0, 200000}, {1, 500000}, {1, 200000}},
      {3.5f, {0, 500000}, {1, 750000}, {1, 250000}},
      {5.0f, {0, 200000}, {2, 500000}, {2, 200000}},
      {0.0f, {0, 200000}, {0, 200000}, {0, 200000}},
      // Single precision: 0.7f × 1000000 rounds to 700000 (in double it would truncate to 699999).
      {0.7f, {0, 700000}, {0, 350000}, {0, 350000}},
      // Less than a microsecond of fraction is none.
      {0.0000005f, {0, 200000}, {0, 200000}, {0, 200000}},
      {-0.5f, {0, 200000}, {0, 200000}, {0, 200000}},
      // No conversion out of range: these have no parts at all.
      {nan, {0, 200000}, {0, 200000}, {0, 200000}},
      {1e20f, {0, 200000}, {0, 200000}, {0, 200000}},
      {std::numeric_limits<float>::infinity(), {0, 200000}, {0, 200000}, {0, 200000}},
  };
  for (const auto& c : cases) {
    // Spells the value out in the failure message, since gtest has no printer for RecvTimeout and
    // would show raw bytes.
    const auto show = [](RecvTimeout v) { return std::to_string(v.sec) + " s " + std::to_string(v.usec) + " us"; };
    EXPECT_EQ(RecvTimeoutOf(c.t), c.first) << c.t << ": " << show(RecvTimeoutOf(c.t));
    EXPECT_EQ(Send2RecvSecondTimeout(c.t), c.send2RecvSecond) << c.t << ": " << show(Send2RecvSecondTimeout(c.t));
    EXPECT_EQ(RecvSecondTimeout(c.t), c.recvSecond) << c.t << ": " << show(RecvSecondTimeout(c.t));
  }
}

TEST(DatagramHeaderTest, WriteReadAndBelong) {
  char buf[24];
  // The fill makes a write past the header visible: byte 20 must still be 0x55 afterwards.
  std::memset(buf, 0x55, sizeof buf);
  // The 36 is only the value of the length field; WriteHeader checks the room against its last
  // argument, here 24.
  ASSERT_TRUE(WriteHeader({0x18, 36, -2, 1, 0x01020304}, buf, sizeof buf));
  // The length 21 is given because the literal contains NULs, at which a string made from the
  // pointer alone would end. It covers the 20 header bytes and one byte of the fill.
  const std::string want("\x18\0\0\0\x24\0\0\0\xfe\xff\xff\xff\x01\0\0\0\x04\x03\x02\x01\x55", 21);
  EXPECT_EQ(std::string(buf, 21), want) << "little-endian words at 0, 4, 8, 12, 16; nothing past 20";
  // The values differ from those already in the buffer, so a partial write would turn the first
  // byte from 0x18 into 1.
  EXPECT_FALSE(WriteHeader({1, 2, 3, 4, 5}, buf, kHeaderBytes - 1));
  EXPECT_EQ(buf[0], '\x18') << "a short buffer is left as it was";

  const auto h = ReadHeader(want.data(), want.size());
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (DatagramHeader{0x18, 36, -2, 1, 0x01020304}));
  EXPECT_FALSE(ReadHeader(want.data(), kHeaderBytes - 1));

  // Only the command 0x18 and the key -2 decide a match; the first case changes length, status and
  // special and must still belong.
  const DatagramHeader req{0x18, 36, -2, 0, 0};
  struct Case {
    const char* name;
    DatagramHeader reply;
    size_t len;
    bool belongs;
  };
  const Case cases[] = {
      {"same command and key", {0x18, 99, -2, 7, 7}, kHeaderBytes, true},
      {"other key", {0x18, 36, -1, 0, 0}, kHeaderBytes, false},
      {"other command", {0x19, 36, -2, 0, 0}, kHeaderBytes, false},
      {"cut short of a header", {0x18, 36, -2, 0, 0}, kHeaderBytes - 1, false},
  };
  for (const auto& c : cases) {
    char r[kHeaderBytes];
    // The whole header is written even for the short case, so that only the length of 19 passed to
    // ReplyBelongs can make it refuse.
    WriteHeader(c.reply, r, sizeof r);
    EXPECT_EQ(ReplyBelongs(req, r, c.len), c.belongs) << c.name;
  }
}

// The thread's socket's identity: its inode stays with one socket even when a new one gets the
// old descriptor number.
ino_t SocketInode(int fd) {
  struct stat st{};
  // A descriptor that fstat refuses, such as a negative result of Sock, gives 0.
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// A client state over a temporary directory on the system clock, a transport over it, and the
// stand-in it talks to.
class TransportTest : public ::testing::Test {
 protected:
  // The agent comes first because its base port goes into the options, and the state comes before
  // the transport, which keeps a reference to it.
  void SetUp() override {
    auto a = Agent::Start({});
    ASSERT_TRUE(a) << a.error().Text();
    agent_ = std::move(*a);
    Options o;
    o.baseDir = dir_.path();
    o.agentPort = agent_->BasePort();
    state_ = std::make_unique<ClientState>(o);
    transport_ = std::make_unique<Transport>(*state_);
  }
  void TearDown() override {
    // gtest runs TearDown even when an assertion ended SetUp early, and then there may be no state
    // yet.
    if (state_) state_->ExitStep();
  }

  // Makes the agent leave requests of this command unanswered. It still records them, so tests can
  // count such a request and read its sender port.
  void SilentFor(int32_t command) {
    Step s;
    s.action = Step::Action::kSilent;
    s.times = 0;
    agent_->Push(command, s);
  }

  // The calling thread's socket now, made if it has none.
  int32_t Sock() {
    // The text is dropped here; a failure shows only as a negative return value.
    std::string err;
    return transport_->GetThdSock(err);
  }

  // One request of `command` with `key` (its table size) through Send2RecvMatched.
  int32_t Ask(int32_t command, int32_t key, std::string& err, float timeout = 5.0f, std::string* reply = nullptr) {
    // The command must be in the table, as the result of FindCommand is used without a null check.
    // The default time-out of 5 s really waits 0.2 s and then 2.5 s, because five whole seconds
    // fall outside the 1-or-2 rule and half of them does not.
    const std::string req = BuildRequest(*FindCommand(command), key);
    std::string rsp(static_cast<size_t>(FindCommand(command)->replyBytes), '\0');
    int32_t len = 0;
    const int32_t rc = transport_->Send2RecvMatched(req.data(), req.size(), rsp.data(), rsp.size(), len, timeout, err);
    // The length is used only on success, since a failed receive leaves it at -1, which would
    // become a huge size_t.
    if (reply != nullptr) *reply = rc == 0 ? rsp.substr(0, static_cast<size_t>(len)) : "";
    return rc;
  }

  // Closes the calling thread's socket and forgets it, so that nothing queued on it is read later.
  void DropSocket() {
    ::close(Sock());
    // DelThdSock does not close the descriptor, so the close comes first, while the map still
    // knows it. In the other order Sock would make a new socket and the old one would stay open.
    transport_->DelThdSock();
  }

  // Members are destroyed from the last to the first: the transport goes before the state it
  // refers to, and the directory goes after everything that uses it.
  testing_support::TempDir dir_{"ruvoapi"};
  std::unique_ptr<Agent> agent_;
  std::unique_ptr<ClientState> state_;
  std::unique_ptr<Transport> transport_;
};

// Both rotations of a new transport start at offset 0. The four sends must take offsets 0, 1, 2
// and 0 again, and the two requests between them 0 and 1, which a shared rotation could not give.
TEST_F(TransportTest, SendAndSend2RecvRotateApart) {
  const int base = agent_->BasePort();
  const std::string report = BuildRequest(*FindCommand(kRouteNty), 1);
  std::string err;
  // The agent reads its three ports side by side: each datagram is waited for before the next
  // leaves, so that the records keep the order of sending.
  size_t sent = 0;
  // An ASSERT inside a lambda leaves only the lambda; the test goes on, and the comparison at its
  // end fails as well.
  const auto send = [&] {
    ASSERT_EQ(transport_->Send(report.data(), report.size(), err), 0) << err;
    ASSERT_TRUE(agent_->WaitForRecords(++sent));
  };
  const auto ask = [&] {
    // No wait is needed here, since a matching reply shows that the agent has read the request.
    // The count still goes up so that the next send waits for the right number of records.
    ASSERT_EQ(Ask(kBatch, transport_->AllocPackKey(), err), 0) << err;
    ++sent;
  };
  send();
  send();
  // Send2Recv starts its own rotation at the base although Send has moved on.
  ask();
  send();
  send();
  ask();
  std::vector<std::pair<int32_t, int>> got;
  for (const auto& r : agent_->Records()) got.emplace_back(r.command(), r.port);
  const std::vector<std::pair<int32_t, int>> want = {{kRouteNty, base},     {kRouteNty, base + 1}, {kBatch, base},
                                                     {kRouteNty, base + 2}, {kRouteNty, base},     {kBatch, base + 1}};
  EXPECT_EQ(got, want);
}

// The global transport's rotation belongs to the process and may already have moved, so the test
// measures the first offset instead of assuming 0.
TEST_F(TransportTest, NewBasePortTakesTheNextDatagramAtTheRotationsOffset) {
  auto other = Agent::Start({});
  ASSERT_TRUE(other) << other.error().Text();
  Transport& global = Transport::Global();
  const std::string report = BuildRequest(*FindCommand(kRouteNty), 1);
  std::string err;
  ApiSetRuvoPort(agent_->BasePort());
  ASSERT_EQ(global.Send(report.data(), report.size(), err), 0) << err;
  ASSERT_TRUE(agent_->WaitForRecords(1));
  // The record's port less the base is the offset the rotation gave, and the next two sends must
  // go on from it.
  const int offset = agent_->Records()[0].port - agent_->BasePort();
  ASSERT_GE(offset, 0);
  ASSERT_LE(offset, 2);
  ApiSetRuvoPort((*other)->BasePort());
  int32_t port = 0;
  ApiGetRuvoPort(port);
  EXPECT_EQ(port, (*other)->BasePort());
  // Each is waited for before the next leaves: the agent reads its ports side by side.
  for (size_t i = 1; i <= 2; ++i) {
    ASSERT_EQ(global.Send(report.data(), report.size(), err), 0) << err;
    ASSERT_TRUE((*other)->WaitForRecords(i));
  }
  const auto records = (*other)->Records();
  // If the first datagram went to offset 2, these two go to offsets 0 and 1 of the new base: the
  // rotation neither restarts nor skips when the base changes.
  EXPECT_EQ(records[0].port, (*other)->BasePort() + (offset + 1) % 3);
  EXPECT_EQ(records[1].port, (*other)->BasePort() + (offset + 2) % 3);
  EXPECT_EQ(agent_->Records().size(), 1u) << "nothing more goes to the old base";
  ::close(global.GetThdSock(err));
  // The global transport outlives this test, so its socket is closed and forgotten, and below the
  // base port is moved off this test's agent.
  global.DelThdSock();
  ApiSetRuvoPort(8888);
}

TEST_F(TransportTest, SilentAgentGivesNoReplyAfterBothReceivesAndANewSocket) {
  SilentFor(kBatch);
  const int32_t fd = Sock();
  const ino_t before = SocketInode(fd);
  std::string err = "earlier\n";
  const std::string req = BuildRequest(*FindCommand(kBatch), 0);
  char rsp[64];
  int32_t len = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(transport_->Send2Recv(req.data(), req.size(), rsp, sizeof rsp, len, 0.05f, err), kNoReply);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The two waits add up to 75 ms; the bound of 70 leaves a little slack but is still more than
  // the first wait of 50 ms alone.
  EXPECT_GE(waited, std::chrono::milliseconds(70)) << "0.05 s, then 0.025 s more";
  EXPECT_EQ(len, -1);
  // This is the first request of a new transport, so it went to offset 0, the base port itself.
  // The 25000 µs are those of the second receive, and errno 11 is EAGAIN on Linux, the sign of a
  // receive time-out.
  EXPECT_NE(err.find("socket recvfrom invalid ip:127.0.0.1 port:" + std::to_string(agent_->BasePort()) +
                     " ret:-1 usec=25000,errno:11,"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("last_err:11,"), std::string::npos) << err;
  EXPECT_NE(SocketInode(Sock()), before);

  const std::string report = BuildRequest(*FindCommand(kRouteNty), 1);
  ASSERT_EQ(transport_->Send(report.data(), report.size(), err), 0) << err;
  ASSERT_TRUE(agent_->WaitForRecords(2));
  // Record 0 is the unanswered request, sent from the replaced socket, and record 1 is the report.
  const auto records = agent_->Records();
  EXPECT_NE(records[1].sender_port, records[0].sender_port) << "the next datagram leaves from the new socket";
}

TEST_F(TransportTest, OversizedDatagramFailsAndReplacesTheSocket) {
  // 70000 bytes exceed the 65507 that one UDP datagram over IPv4 can carry, so sendto fails with
  // EMSGSIZE, errno 90 on Linux, and nothing leaves the socket.
  const std::string huge(70000, '\0');
  struct Case {
    const char* name;
    std::function<int32_t(std::string&)> run;
    int32_t rc;
  };
  // The same failure has two codes: Send gives -9998, which it shares with a missing socket, and
  // Send2Recv gives -9997.
  const Case cases[] = {
      {"Send", [&](std::string& e) { return transport_->Send(huge.data(), huge.size(), e); }, kNoSocket},
      {"Send2Recv",
       [&](std::string& e) {
         char rsp[64];
         int32_t len = 0;
         return transport_->Send2Recv(huge.data(), huge.size(), rsp, sizeof rsp, len, 0.05f, e);
       },
       kNotSentWhole},
  };
  for (const auto& c : cases) {
    const ino_t before = SocketInode(Sock());
    std::string err;
    EXPECT_EQ(c.run(err), c.rc) << c.name;
    EXPECT_NE(err.find("buf-len:70000 ret:-1 errno:90,"), std::string::npos) << c.name << ": " << err;
    EXPECT_NE(SocketInode(Sock()), before) << c.name;
  }
}

// Which messages replace the caller's error text and which are appended to it.
TEST_F(TransportTest, ErrorTextsReplaceOrAppend) {
  const std::string huge(70000, '\0');
  struct Case {
    const char* name;
    std::function<int32_t(std::string&)> run;
    int32_t rc;
    // True when the message takes the place of the caller's text, false when it is added behind
    // it.
    bool replaces;
    std::string message;
  };
  const auto noFds = [&](std::string& e) {
    // No descriptor below the limit is free: the socket cannot be made.
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    // dup returns the lowest free descriptor number, and the close frees it again. If that is 9, a
    // limit of 9 allows only 0 to 8, all of them in use, so the next socket call fails with
    // EMFILE, errno 24 on Linux.
    const int lowest = ::dup(0);
    ::close(lowest);
    rlimit tight = old;
    // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
    // back without privileges.
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    // A thread id of its own keeps this case away from the test thread's socket. The result is
    // held until the old limit is back, as gtest and later cases need descriptors too.
    const int32_t rc = transport_->CreateThdSock(e, 4242);
    ::setrlimit(RLIMIT_NOFILE, &old);
    return rc;
  };
  const auto ask = [&](int32_t cmd, float timeout) {
    // The command and the time-out are captured by value because the returned function runs after
    // this call has ended. The fixed key 77 is the one the expected messages name.
    return [this, cmd, timeout](std::string& e) { return Ask(cmd, 77, e, timeout); };
  };
  const Case cases[] = {
      {"socket creation", noFds, kNoSocket, true, "]create socket errno:24,"},
      {"send", [&](std::string& e) { return transport_->Send(huge.data(), huge.size(), e); }, kNoSocket, false,
       "]socket sendto ip:127.0.0.1 port:"},
      {"request send",
       [&](std::string& e) {
         char rsp[8];
         int32_t len = 0;
         return transport_->Send2Recv(huge.data(), huge.size(), rsp, sizeof rsp, len, 1.0f, e);
       },
       kNotSentWhole, false, "]socket sendto ip:127.0.0.1 port:"},
      {"no reply", ask(0x15, 0.02f), kNoReply, false, "]socket recvfrom invalid ip:127.0.0.1 port:"},
      {"Recv without reply",
       [&](std::string& e) {
         // Nothing was sent, so only the two time-outs, 20 ms and then 10 ms, end this call. Its
         // message names no port, unlike the one of Send2Recv.
         char rsp[8];
         int32_t len = 0;
         return transport_->Recv(rsp, sizeof rsp, len, 0.02f, e);
       },
       kNoReply, false, "]socket recvfrom invalid ip:127.0.0.1 ret:-1 errno:11,"},
      {"stale reply first", ask(0x16, 5.0f), 0, true, "]invalid rsp req-key:77 rsp-cmd:22 rsp-key:76\n"},
      {"base port out of range",
       [&](std::string& e) {
         // 70000 does not fit a 16-bit port; cut to 16 bits it would be 4464, a port of somebody
         // else. The send must be refused instead, and the message still names the full number.
         // The 44 bytes are few enough that size cannot be the cause.
         state_->SetRuvoPort(70000);
         const int32_t rc = transport_->Send(huge.data(), 44, e);
         // The base is put back at once, so that cases after this one would still reach the agent.
         state_->SetRuvoPort(agent_->BasePort());
         return rc;
       },
       kNoSocket, false, "]socket sendto ip:127.0.0.1 port:70"},
  };
  // The agent's steps are queued before the loop: silence for 0x15, and for 0x16 a reply with key
  // 76 ahead of the right one. The stale case therefore succeeds and yet leaves the mismatch
  // message in the error text.
  SilentFor(0x15);
  Step stale;
  stale.stale_key_first = true;
  agent_->Push(0x16, stale);
  for (const auto& c : cases) {
    std::string err = "earlier\n";
    EXPECT_EQ(c.run(err), c.rc) << c.name << ": " << err;
    EXPECT_EQ(err.starts_with("earlier\n"), !c.replaces) << c.name << ": " << err;
    const size_t at = err.find(c.message);
    EXPECT_NE(at, std::string::npos) << c.name << ": " << err;
    // The message prefix stands at 0 when the text was replaced and at 8, the length of "earlier"
    // with its newline, when it was appended.
    EXPECT_TRUE(err.find("[qos_client][") == (c.replaces ? 0 : 8)) << c.name << ": " << err;
  }
  EXPECT_EQ(agent_->Records().size(), 2u) << "the out-of-range port and the oversized datagrams reach no one";
}

TEST_F(TransportTest, ReplyMatchingWaitsForTheReplyThatBelongs) {
  struct Case {
    const char* name;
    Step step;
    int32_t rc;
    bool mismatchText;
  };
  // The echo step keeps its defaults: the agent answers with the request itself.
  Step wrongKey, wrongCommand, truncated, echo, extra;
  wrongKey.wrong_key = true;
  wrongCommand.wrong_command = true;
  // 12 bytes are fewer than the 20 of a header, so the reply cannot belong although its first
  // words are there.
  truncated.truncate = 12;
  extra.extra = 2;
  // With a single wrong reply the matching loop notes the mismatch and receives again. That
  // receive times out, so the result is kNoReply, while the mismatch text stays because the
  // time-out message is appended to it.
  const Case cases[] = {
      {"echo", echo, 0, false},
      {"wrong key only", wrongKey, kNoReply, true},
      {"wrong command only", wrongCommand, kNoReply, true},
      {"cut short of a header", truncated, kNoReply, true},
      {"extra copies", extra, 0, false},
  };
  int32_t key = 1000;
  for (const auto& c : cases) {
    agent_->Push(kAddNode, c.step);
    std::string err;
    std::string reply;
    // A new key for each case ties the mismatch message, which is searched for by key, to this
    // request.
    ++key;
    EXPECT_EQ(Ask(kAddNode, key, err, 0.05f, &reply), c.rc) << c.name << ": " << err;
    EXPECT_EQ(err.find("invalid rsp req-key:" + std::to_string(key)) != std::string::npos, c.mismatchText)
        << c.name << ": " << err;
    if (c.rc == 0) {
      EXPECT_EQ(reply.size(), 21u) << c.name << ": the reply buffer of the command cuts the echo";
      // The cut reply still holds the 20 header bytes, which is enough for matching; the length 60
      // plays no part in it.
      EXPECT_TRUE(ReplyBelongs({kAddNode, 60, key, 0, 0}, reply.data(), reply.size())) << c.name;
    }
    // Extra copies left queued would answer the next case.
    DropSocket();
  }
}

TEST_F(TransportTest, EveryCommandOfTheTableIsOneTheAgentReads) {
  size_t n = 0;
  const CommandInfo* table = CommandTable(n);
  ASSERT_EQ(n, 12u);
  for (size_t i = 0; i < n; ++i) {
    const CommandInfo& c = table[i];
    const std::string req = BuildRequest(c, transport_->KeyFor(c));
    std::string err;
    if (c.replyBytes == 0) {
      EXPECT_EQ(transport_->Send(req.data(), req.size(), err), 0) << c.code << ": " << err;
      // Waited for, so that the records keep the table's order.
      ASSERT_TRUE(agent_->WaitForRecords(i + 1));
    } else {
      std::string rsp(static_cast<size_t>(c.replyBytes), '\0');
      int32_t len = 0;
      EXPECT_EQ(transport_->Send2RecvMatched(req.data(), req.size(), rsp.data(), rsp.size(), len, 5.0f, err), 0)
          << c.code << ": " << err;
      // The agent echoes the request, so the byte count is the request's size unless the reply
      // buffer is smaller: a buffer of 21 bytes cuts a longer echo to 21.
      EXPECT_EQ(len, std::min(c.requestBytes, c.replyBytes)) << c.code;
    }
  }
  ASSERT_TRUE(agent_->WaitForRecords(n));
  const auto records = agent_->Records();
  // Record i belongs to table entry i because each exchange was finished, or its report waited
  // for, before the next began.
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(records[i].problem, "") << table[i].code;
    EXPECT_EQ(records[i].bytes.size(), static_cast<size_t>(table[i].requestBytes)) << table[i].code;
    if (table[i].key == KeyKind::kOne) {
      EXPECT_EQ(records[i].key(), 1) << table[i].code;
    }
    // This holds while the table has at most one counter command; a second one sent by the same
    // thread would carry key 1.
    if (table[i].key == KeyKind::kCounter) {
      EXPECT_EQ(records[i].key(), 0) << "the thread's first counter key";
    }
  }
}

TEST_F(TransportTest, PackKeysCountPerThreadFromZero) {
  std::vector<int32_t> keys[2];
  {
    std::jthread a([&] {
      keys[0].push_back(transport_->AllocPackKey());
      keys[0].push_back(transport_->AllocPackKey());
    });
    std::jthread b([&] {
      keys[1].push_back(transport_->AllocPackKey());
      keys[1].push_back(transport_->AllocPackKey());
    });
  }
  // Both threads were joined at the end of the block above, so their keys can be read without a
  // lock.
  EXPECT_EQ(keys[0], (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(keys[1], (std::vector<int32_t>{0, 1}));
  {
    // The key map may be touched only under this mutex. The block ends before AllocPackKey is
    // called again, since that takes the same mutex itself.
    std::lock_guard lock(state_->s_route_mutex_);
    EXPECT_EQ(state_->g_pack_key.size(), 2u);
    // The map holds the next key to hand out, so planting the largest value here reaches the wrap
    // without two billion calls.
    state_->g_pack_key[7] = std::numeric_limits<int32_t>::max();
  }
  EXPECT_EQ(transport_->AllocPackKey(7), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(transport_->AllocPackKey(7), std::numeric_limits<int32_t>::min()) << "wraps within int32";
}

TEST_F(TransportTest, OnlyTheAgentsPortsAreHeard) {
  sockaddr_in self{};
  socklen_t len = sizeof self;
  // getsockname gives the address the socket is really bound to, with the port the system chose
  // for the requested port 0.
  ASSERT_EQ(::getsockname(Sock(), reinterpret_cast<sockaddr*>(&self), &len), 0);
  EXPECT_EQ(self.sin_addr.s_addr, htonl(INADDR_LOOPBACK)) << "bound to 127.0.0.1";
  EXPECT_NE(self.sin_port, 0);

  Step strayFirst, strayOnly;
  strayFirst.stray_first = true;
  strayOnly.from_other_port = true;
  // Steps of one command are used up in the order pushed: the first request gets a stray copy
  // ahead of the real answer, the second gets its answer from a foreign port only.
  agent_->Push(0x15, strayFirst);
  agent_->Push(0x15, strayOnly);
  std::string err;
  std::string reply;
  EXPECT_EQ(Ask(0x15, 5, err, 5.0f, &reply), 0) << err;
  EXPECT_TRUE(ReplyBelongs({0x15, 44, 5, 0, 0}, reply.data(), reply.size()));
  char rsp[64];
  int32_t got = 0;
  // Had the stray copy been taken, the agent's own answer would still wait in the socket.
  EXPECT_EQ(transport_->Recv(rsp, sizeof rsp, got, 0.02f, err), kNoReply) << "nothing is left behind";
  err.clear();
  EXPECT_EQ(Ask(0x15, 6, err, 0.05f), kNoReply) << "a right answer from another port is no answer";
}

TEST_F(TransportTest, RandomKeysLeaveTheProcessGeneratorAlone) {
  std::srand(7);
  const int first = std::rand();
  const int second = std::rand();
  // The same seed gives the same sequence. One number is drawn again before the exchange, so the
  // next must equal the second; a draw or a reseeding inside the client would shift it.
  std::srand(7);
  ASSERT_EQ(std::rand(), first);
  std::string err;
  const CommandInfo& node = *FindCommand(kAddNode);
  // Makes sure that KeyFor really takes the random path here; with another kind of key the test
  // would prove nothing.
  ASSERT_EQ(node.key, KeyKind::kRandom);
  ASSERT_EQ(Ask(kAddNode, transport_->KeyFor(node), err), 0) << err;
  EXPECT_EQ(std::rand(), second);
  std::set<int32_t> keys;
  for (int i = 0; i < 64; ++i) keys.insert(RandomPackKey());
  // Among 64 draws from about two billion values a repeat is very unlikely; the bound still allows
  // three.
  EXPECT_GT(keys.size(), 60u) << "keys are drawn, not repeated";
  // The set is sorted, so its first element is the smallest key, and none is negative if that one
  // is not.
  EXPECT_GE(*keys.begin(), 0);
}

TEST_F(TransportTest, EightThreadsExchangeAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 30;
  // Each thread writes only its own element and the vectors never grow, so no lock is needed; the
  // results are read after the threads have been joined.
  std::vector<int> failures(kThreads, 0);
  std::vector<int> ports(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value because the loop changes it while earlier threads are still
      // running.
      threads.emplace_back([&, t] {
        const std::string report = BuildRequest(*FindCommand(kRouteNty), 1);
        for (int i = 0; i < kRounds; ++i) {
          std::string err;
          const int32_t key = transport_->AllocPackKey();
          // Each thread's counter starts at 0, so its key equals the round number unless threads
          // share a counter.
          if (key != i || Ask(kBatch, key, err) != 0) ++failures[t];
          if (transport_->Send(report.data(), report.size(), err) != 0) ++failures[t];
        }
        sockaddr_in self{};
        socklen_t len = sizeof self;
        std::string err;
        if (::getsockname(transport_->GetThdSock(err), reinterpret_cast<sockaddr*>(&self), &len) == 0) {
          ports[t] = ntohs(self.sin_port);
        }
      });
    }
  }
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  // 8 threads with 30 rounds of one request and one report make 480 records. The wait is needed
  // because reports get no answer and may still be unread.
  ASSERT_TRUE(agent_->WaitForRecords(2 * kThreads * kRounds));
  std::map<int, int> perSender;
  std::map<int, int> batchPerPort, reportPerPort;
  for (const auto& r : agent_->Records()) {
    EXPECT_EQ(r.problem, "");
    ++perSender[r.sender_port];
    ++(r.command() == kBatch ? batchPerPort : reportPerPort)[r.port];
  }
  EXPECT_EQ(perSender.size(), static_cast<size_t>(kThreads)) << "one socket per thread";
  // Every thread sent 60 datagrams, all from the port it saw at its end, so its socket was never
  // replaced on the way.
  for (int p : ports) EXPECT_EQ(perSender[p], 2 * kRounds) << p;
  // Each call takes the next state of its rotation: the ports share the calls within one.
  for (const auto* m : {&batchPerPort, &reportPerPort}) {
    ASSERT_EQ(m->size(), 3u);
    // Each rotation served 240 calls. Its advance is atomic, so the count is exactly 80 for each
    // port, however the threads interleave; a lost step would upset it.
    for (const auto& [port, count] : *m) EXPECT_EQ(count, kThreads * kRounds / 3) << port;
  }
}

}  // namespace
}  // namespace ruvoapi

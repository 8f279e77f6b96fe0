// Test helpers of the reporting and lookup tests: the agent's reading of a datagram in one line,
// what one transport sent to the route agent's stand-in, in sending order, and a client state
// talking to a stand-in.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/clock.h"
#include "ruvoapi/client_state.h"
#include "ruvoapi/transport.h"
#include "testing/ruvoagent/ruvoagent_testing.h"
#include "testing/ruvoagent/standin.h"
#include "testing/ruvoagent/wire.h"
#include "testing/support/temp_dir.h"

namespace ruvoapi {

// A datagram as the agent's own decoders read it, in one line: "11 flow=F M:C IP:PORT n=N" for
// the route datagrams, "1d flow=F caller=CM/CC M:C IP:PORT ret=R n=N sum=S" for call results.
inline std::string Show(std::string_view bytes) {
  if (auto bad = testing_ruvoagent::CheckDatagram(bytes); !bad) return "malformed: " + bad.error().Text();
  std::ostringstream s;
  if (auto r = testing_ruvoagent::DecodeRouteDatagram(bytes)) {
    s << std::hex << r->command << std::dec << " flow=" << r->word16 << " " << r->modid << ":" << r->cmd << " "
      << r->ip << ":" << r->port << " n=" << r->word36;
  } else if (auto c = testing_ruvoagent::DecodeCallerResult(bytes)) {
    s << "1d flow=" << c->flow << " caller=" << c->caller_modid << "/" << c->caller_cmd << " " << c->modid << ":"
      << c->cmd << " " << c->ip << ":" << c->port << " ret=" << c->ret << " n=" << c->count << " sum=" << c->usetime;
  } else {
    s << "command " << testing_ruvoagent::ReadHeader(bytes)->command;
  }
  return s.str();
}

// The thread id a datagram carries (offset 40, or 60 in a call result).
inline int32_t TidOf(std::string_view bytes) {
  if (auto r = testing_ruvoagent::DecodeRouteDatagram(bytes)) return r->tid;
  if (auto c = testing_ruvoagent::DecodeCallerResult(bytes)) return c->tid;
  return -1;
}

// What one transport sent to the stand-in, in the order it sent it. The agent reads its three
// ports side by side, so its records are in arrival order per port only; the transport's one-way
// sends take the ports in turn from the base, so the n-th datagram of a fresh transport arrived
// on base + n mod 3. Before reading, a marker sent to each port from another socket, behind
// everything sent so far, is waited for: nothing sent earlier is still on its way.
class SentLog {
 public:
  explicit SentLog(testing_ruvoagent::Agent& a) : agent_(a) {}

  // The datagrams sent since the last call, in sending order.
  std::vector<std::string> Next() {
    const auto records = Settle();
    std::vector<std::vector<std::string>> perPort(3);
    size_t total = 0;
    for (const auto& r : records) {
      if (r.sender_port == marker_.port()) continue;
      perPort[static_cast<size_t>(r.port - agent_.BasePort())].push_back(r.bytes);
      ++total;
    }
    std::vector<std::string> ordered;
    std::vector<size_t> taken(3);
    for (size_t n = 0; n < total; ++n) {
      const size_t p = n % 3;
      if (taken[p] == perPort[p].size()) {
        ADD_FAILURE() << "datagram " << n << " did not arrive on base + " << p;
        break;
      }
      ordered.push_back(perPort[p][taken[p]++]);
    }
    std::vector<std::string> fresh(ordered.begin() + static_cast<std::ptrdiff_t>(std::min(read_, ordered.size())),
                                   ordered.end());
    read_ = ordered.size();
    return fresh;
  }

  // For a transport that also sent requests (their rotation is another): the datagrams that
  // arrived since the last call, in the agent's order of records, which is no sending order.
  std::vector<std::string> Arrived() {
    std::vector<std::string> all;
    for (const auto& r : Settle()) {
      if (r.sender_port != marker_.port()) all.push_back(r.bytes);
    }
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(arrived_, all.size())), all.end());
    arrived_ = all.size();
    return fresh;
  }

 private:
  // Every record, once a marker sent now to each port has arrived.
  std::vector<testing_ruvoagent::Record> Settle() {
    for (int p = 0; p < 3; ++p) marker_.Send(agent_.BasePort() + p, "mark");
    markers_ += 3;
    for (;;) {
      auto records = agent_.Records();
      const auto seen = std::count_if(records.begin(), records.end(),
                                      [&](const testing_ruvoagent::Record& r) { return r.sender_port == marker_.port(); });
      if (static_cast<size_t>(seen) >= markers_) return records;
      if (!agent_.WaitForRecords(records.size() + 1)) {
        ADD_FAILURE() << "the markers did not arrive";
        return {};
      }
    }
  }

  testing_ruvoagent::Agent& agent_;
  testing_ruvoagent::UdpClient marker_;
  size_t markers_ = 0;
  size_t read_ = 0;
  size_t arrived_ = 0;
};

inline std::vector<std::string> ShowAll(const std::vector<std::string>& datagrams) {
  std::vector<std::string> out;
  for (const auto& d : datagrams) out.push_back(Show(d));
  return out;
}

inline std::unique_ptr<testing_ruvoagent::Agent> SilentAgent() {
  auto a = testing_ruvoagent::Agent::Start({});
  if (!a) return nullptr;
  // One-way reports are never answered; markers neither.
  (*a)->Push(testing_ruvoagent::kAnyCommand, testing_ruvoagent::Silence());
  return std::move(*a);
}

// A client state over a directory of its own on a fake clock at `start` seconds, caller id 77,
// with its transport to `agent`; its exit step runs when it goes.
struct AgentClient {
  AgentClient(const testing_ruvoagent::Agent& agent, int64_t start)
      : dir(std::make_unique<testing_support::TempDir>("ruvoapi")),
        clock(std::make_shared<cx_common::FakeClock>(cx_common::WallTime(std::chrono::seconds(start)))) {
    Options o;
    o.baseDir = dir->path();
    o.clock = clock;
    o.agentPort = agent.BasePort();
    state = std::make_unique<ClientState>(o);
    state->g_caller_modid = 77;
    transport = std::make_unique<Transport>(*state);
  }
  ~AgentClient() { state->ExitStep(); }
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;

  std::unique_ptr<testing_support::TempDir> dir;
  std::shared_ptr<cx_common::FakeClock> clock;
  std::unique_ptr<ClientState> state;
  std::unique_ptr<Transport> transport;
};

}  // namespace ruvoapi

// The stand-in of the local route agent: three UDP sockets on 127.0.0.1, on consecutive ports
// from a base, all answering alike. It records every datagram (its bytes, the port it arrived on,
// the sender's port) and answers each from a per-command script; a command without a script
// step is answered with its own bytes (echo), which echoes its command and key as the agent
// does. A step can misbehave the ways a client must survive: a wrong key, a stale answer first,
// a wrong command, a cut answer, a length word that lies, a delay, no answer, extra datagrams,
// other datagrams behind the answer, and an answer from a port that is not one of the agent's.
//
// Each record carries the verdict of the agent's own decoders, so a test can require that every
// datagram a client sent was well formed; with Options::strict malformed ones go unanswered.
//
// Answers are sent from the socket the request arrived on. Stray answers (from_other_port,
// stray_first) come from a fourth socket on 127.0.0.1 that is not one of the three (OtherPort).
// A delay does not hold up the datagrams of other clients: delayed answers wait in a queue.
//
// Tests start an Agent in-process; it serves on a thread it owns and joins in Stop (or the
// destructor). The ruvo-agent-standin program wraps it for other processes. Safe for concurrent
// use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "framework/cx_common/error.h"

namespace testing_ruvoagent {

// How one datagram of a command is answered.
struct Step {
  enum class Action { kEcho, kAnswer, kSilent };
  Action action = Action::kEcho;
  std::string reply;     // kAnswer: the answer's bytes (see `raw`)
  bool raw = false;      // send `reply` as it is; otherwise its command and key words (offsets 0
                         // and 8, where the answer has them) become the request's
  bool wrong_key = false;        // key word = request key + 1
  bool wrong_command = false;    // command word = request command + 1
  bool stale_key_first = false;  // first an answer with key = request key - 1, then the answer
  std::optional<size_t> truncate;      // send only the first bytes
  std::optional<int32_t> length_word;  // offset 4 set to this (for a lie about the length)
  std::chrono::milliseconds delay{0};  // before anything of this step is sent
  int extra = 0;                       // copies of the answer sent after it
  bool from_other_port = false;        // the answer comes from OtherPort only
  bool stray_first = false;            // a copy from OtherPort first, then the answer
  std::vector<std::string> then;       // datagrams sent as they are after the answer and its copies
  int times = 1;                       // datagrams this step serves; 0: all from then on
};

// A step answering with `reply` under the request's command and key, for `times` datagrams (0:
// all from then on).
inline Step Answering(std::string reply, int times = 1) {
  Step s;
  s.action = Step::Action::kAnswer;
  s.reply = std::move(reply);
  s.times = times;
  return s;
}
// A step that answers nothing from then on.
inline Step Silence() {
  Step s;
  s.action = Step::Action::kSilent;
  s.times = 0;
  return s;
}

// Steps per command code, used in order. kAnyCommand's steps serve commands without their own.
inline constexpr int32_t kAnyCommand = -1;
struct Script {
  std::map<int32_t, std::deque<Step>> steps;
};

// The script's JSON form (see README.md). Errors name the step and key that are wrong.
cx_common::Result<Script> ParseScript(std::string_view json);

// One datagram received.
struct Record {
  std::string bytes;
  int port = 0;         // the agent's port it arrived on
  int sender_port = 0;  // the client's port
  std::string sender_ip;
  // Empty for a well-formed datagram of the command table, else what is wrong (CheckDatagram).
  std::string problem;
  int32_t command() const;  // -1 for a datagram shorter than 4 bytes
  int32_t key() const;      // -1 for one shorter than 12 bytes
};

struct Options {
  int base_port = 0;        // 0: the first free triple; else these three ports or an error
  Script script;            // answers; empty: echo every request
  std::string record_path;  // when set, every record is appended as a JSON line (see README.md)
  // Datagrams that are not well-formed requests (Record::problem) are recorded but never
  // answered, whatever the script says, as an agent that cannot read them would do.
  bool strict = false;
};

class Agent {
 public:
  static cx_common::Result<std::unique_ptr<Agent>> Start(Options options);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  int BasePort() const { return base_port_; }
  // The port stray answers are sent from (127.0.0.1, none of the three).
  int OtherPort() const { return other_port_; }

  // Adds steps for a command after those it has; replaces the whole script.
  void Push(int32_t command, Step step);
  void SetScript(Script script);

  std::vector<Record> Records() const;
  // Waits until at least `n` datagrams arrived; false when `limit` passes first.
  bool WaitForRecords(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  void ClearRecords();

  void Stop();

 private:
  struct Pending;
  Agent() = default;
  void Serve(std::stop_token stop);
  void Answer(int socket_index, const Record& r);
  void SendDue();

  int base_port_ = 0;
  int other_port_ = 0;
  int fds_[3] = {-1, -1, -1};
  int other_fd_ = -1;
  int wake_fd_ = -1;
  std::string record_path_;
  bool strict_ = false;

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  Script script_;
  std::vector<Record> records_;
  std::vector<std::unique_ptr<Pending>> pending_;  // serving thread only
  std::jthread thread_;
};

}  // namespace testing_ruvoagent

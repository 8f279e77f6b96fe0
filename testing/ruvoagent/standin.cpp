/*
 * Answers UDP requests on three consecutive loopback ports as a script tells it to. ParseScript
 * turns JSON text into queues of steps by command code, and Start binds the sockets and hands the
 * script to one serving thread. That thread records each request, takes the next step for its
 * command and holds the resulting datagrams until they are due. Script and records are shared with
 * callers under mu_, while pending answers are touched by the serving thread alone. Stop wakes
 * that thread through an eventfd and joins it before closing the descriptors.
 */
#include "testing/ruvoagent/standin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/json.h"
#include "testing/ruvoagent/wire.h"

namespace testing_ruvoagent {
namespace {

using cx_common::ErrorKind;
using cx_common::Fail;

// More than the largest UDP payload over IPv4 (65507 bytes), so no datagram is cut short on
// receipt.
constexpr size_t kMaxDatagram = 65536;

// Returns the descriptor, or -1 with the reason in *err. Port 0 lets the system choose, and
// LocalPort then tells which port it was.
int BindLoopback(int port, std::string* err) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *err = "bind 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives 0 on failure, which is no usable port; BindTriple checks for that.
int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// Entries are set to -1 once closed, so a second call on the same array does nothing.
void CloseAll(int* fds, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
}

// Binds base, base + 1 and base + 2; with base 0 the first triple found free, starting from a
// port the system hands out.
cx_common::Status BindTriple(int base, int (&fds)[3]) {
  // The caller has to pass entries of -1: when the second bind fails, CloseAll below also looks at
  // the third entry, which has not been set yet.
  std::string err;
  // A fixed base gets a single try. With base 0 each round gets a new port from the system, so a
  // neighbour in use only costs that round.
  const int tries = base == 0 ? 64 : 1;
  for (int t = 0; t < tries; ++t) {
    int first = BindLoopback(base, &err);
    if (first < 0) break;
    const int p = LocalPort(first);
    fds[0] = first;
    // The third port must still be a valid one: 65533 passes, since 65533 + 2 = 65535, while 65534
    // does not.
    bool ok = p > 0 && p + 2 <= 65535;
    for (int i = 1; ok && i < 3; ++i) {
      fds[i] = BindLoopback(p + i, &err);
      ok = fds[i] >= 0;
    }
    if (ok) return cx_common::Ok();
    // Gives back the ports bound so far before the next round picks another base.
    CloseAll(fds, 3);
  }
  return Fail(ErrorKind::kUnavailable, "no three consecutive loopback ports: " + err);
}

// ---- the script's JSON form ----

using nlohmann::json;

cx_common::Result<int32_t> CommandCode(const std::string& key) {
  if (key == "*") return kAnyCommand;
  try {
    size_t used = 0;
    // Base 0 lets stol recognise the notation, so "24" and "0x18" name the same command. Comparing
    // `used` with the length refuses trailing text such as "24x". What stol throws is dropped, and
    // the refusal below covers that case too.
    long v = std::stol(key, &used, 0);
    if (used == key.size() && v >= 0 && v <= 0x7fffffff) return static_cast<int32_t>(v);
  } catch (const std::exception&) {
  }
  return Fail(ErrorKind::kInvalidArgument, "command \"" + key + "\" is no number");
}

template <typename T>
T Field(const json& o, const char* name, T fallback) {
  // The fallback applies only when the key is absent. A key that is present but cannot be
  // converted, such as null for a number, throws, and ParseScript catches it.
  auto it = o.find(name);
  return it == o.end() ? fallback : it->get<T>();
}

// A port of an answer; nlohmann would narrow 70000 to a 16-bit value without a word.
uint16_t PortField(const json& o, const char* name) {
  const int64_t v = Field<int64_t>(o, name, 0);
  if (v < 0 || v > 65535) throw std::out_of_range(std::string(name) + " " + std::to_string(v) + " is no port");
  return static_cast<uint16_t>(v);
}

// The typed answer of a step; throws nlohmann's exceptions on wrong types (caught by the caller).
std::optional<Bytes> TypedAnswer(const json& s) {
  // The kinds are tried in a fixed order and the first one found wins: a step with both "batch"
  // and "route" gives the batch answer. Unless the step is raw, Answer later writes the request's
  // own command and key over the words at offsets 0 and 8.
  if (auto it = s.find("batch"); it != s.end()) {
    const json& a = *it;
    BatchAnswer b;
    b.result = Field(a, "result", 1);
    b.modid = Field(a, "modid", 0);
    b.cmd = Field(a, "cmd", 0);
    b.route_expire = Field(a, "expire", 0);
    b.valid_ms = Field(a, "valid_ms", 0);
    for (const json& srv : a.value("servers", json::array())) {
      b.servers.push_back({srv.at("ip").get<std::string>(), PortField(srv, "port"), Field(srv, "weight", 0)});
    }
    return Encode(b);
  }
  if (auto it = s.find("route"); it != s.end()) {
    const json& a = *it;
    return Encode(SingleRouteAnswer{0, Field(a, "status", 1), Field(a, "modid", 0), Field(a, "cmd", 0),
                                    Field<std::string>(a, "ip", ""), PortField(a, "port"),
                                    Field(a, "count", 0), Field(a, "expire", 0), Field(a, "tm_ext", 0)});
  }
  if (auto it = s.find("specific"); it != s.end()) {
    const json& a = *it;
    return Encode(SpecificRouteAnswer{0, Field(a, "status", 1), Field(a, "modid", 0), Field(a, "cmd", 0),
                                      Field<std::string>(a, "ip", ""), PortField(a, "port"),
                                      Field(a, "uses", 0), Field(a, "expire", 0)});
  }
  if (auto it = s.find("short"); it != s.end()) {
    return Encode(ShortAnswer{kAddNode, 0, Field(*it, "status", 0), Field(*it, "flow", 0)});
  }
  if (auto it = s.find("cycle"); it != s.end()) {
    return Encode(CycleTimesAnswer{1, Field(*it, "status", 0), {}});
  }
  if (auto it = s.find("name"); it != s.end()) {
    const json& a = *it;
    SnameAnswer n{0, Field(a, "status", 0), Field(a, "modid", 0), Field(a, "cmd", 0),
                  Field<std::string>(a, "name", ""), std::nullopt};
    // Left unset unless the script gives it, so that an absent length differs from a length of 0.
    if (a.contains("name_len")) n.name_len = a.at("name_len").get<int32_t>();
    return Encode(n);
  }
  // No typed answer in this step; ParseStep then leaves the default action unless "action" says
  // otherwise.
  return std::nullopt;
}

cx_common::Result<Step> ParseStep(const json& s) {
  static const char* kKeys[] = {"action", "reply_hex", "batch", "route", "specific", "short", "cycle", "name",
                                "raw", "wrong_key", "wrong_command", "stale_key_first", "truncate",
                                "length_word", "delay_ms", "extra", "from_other_port", "stray_first", "then_hex", "times"};
  if (!s.is_object()) return Fail(ErrorKind::kInvalidArgument, "a step is a JSON object");
  // Refusing unknown keys makes a misspelt one show up, instead of quietly running the step with a
  // default.
  for (const auto& [k, v] : s.items()) {
    if (std::find_if(std::begin(kKeys), std::end(kKeys), [&](const char* n) { return k == n; }) == std::end(kKeys)) {
      return Fail(ErrorKind::kInvalidArgument, "unknown step key \"" + k + "\"");
    }
  }
  Step step;
  // reply_hex wins over a typed answer: when it is present, the typed keys are not even read.
  if (s.contains("reply_hex")) {
    auto bytes = FromHex(s.at("reply_hex").get<std::string>());
    if (!bytes) return Fail(ErrorKind::kInvalidArgument, "reply_hex is no hex text");
    step.reply = *bytes;
    step.action = Step::Action::kAnswer;
  } else if (auto typed = TypedAnswer(s)) {
    step.reply = *typed;
    step.action = Step::Action::kAnswer;
  }
  // Read after the answer so that it can override it: "silent" together with reply_hex sends
  // nothing. "answer" only confirms that an answer was given and sets nothing itself.
  if (s.contains("action")) {
    const std::string a = s.at("action").get<std::string>();
    if (a == "echo") {
      step.action = Step::Action::kEcho;
    } else if (a == "silent") {
      step.action = Step::Action::kSilent;
    } else if (a == "answer") {
      if (step.action != Step::Action::kAnswer) return Fail(ErrorKind::kInvalidArgument, "action answer without an answer");
    } else {
      return Fail(ErrorKind::kInvalidArgument, "unknown action \"" + a + "\"");
    }
  }
  step.raw = Field(s, "raw", false);
  step.wrong_key = Field(s, "wrong_key", false);
  step.wrong_command = Field(s, "wrong_command", false);
  step.stale_key_first = Field(s, "stale_key_first", false);
  if (s.contains("truncate")) {
    // Read as a signed 64-bit number first, because a negative value converted to size_t would
    // become a huge length. Zero is allowed and cuts the answer down to an empty datagram.
    const int64_t n = s.at("truncate").get<int64_t>();
    if (n < 0) return Fail(ErrorKind::kInvalidArgument, "truncate cannot be negative");
    step.truncate = static_cast<size_t>(n);
  }
  if (s.contains("length_word")) step.length_word = s.at("length_word").get<int32_t>();
  step.delay = std::chrono::milliseconds(Field(s, "delay_ms", 0));
  step.extra = Field(s, "extra", 0);
  step.from_other_port = Field(s, "from_other_port", false);
  step.stray_first = Field(s, "stray_first", false);
  if (s.contains("then_hex")) {
    const json& then = s.at("then_hex");
    if (!then.is_array()) return Fail(ErrorKind::kInvalidArgument, "then_hex is an array of hex texts");
    for (const auto& h : then) {
      // An element that is not a string takes the same path as bad hex text and is refused.
      auto bytes = h.is_string() ? FromHex(h.get<std::string>()) : std::nullopt;
      if (!bytes) return Fail(ErrorKind::kInvalidArgument, "then_hex holds no hex text");
      step.then.push_back(std::move(*bytes));
    }
  }
  step.times = Field(s, "times", 1);
  // times may be 0, and Answer then never uses the step up.
  if (step.times < 0 || step.extra < 0 || step.delay.count() < 0) {
    return Fail(ErrorKind::kInvalidArgument, "times, extra and delay_ms cannot be negative");
  }
  return step;
}

void PutWordIfPresent(Bytes& b, size_t off, int32_t v) {
  // Leaves datagrams that are too short unchanged: the key at offset 8 needs at least 12 bytes, so
  // an echoed 5-byte request gets only its first word patched.
  if (b.size() >= off + 4) PutI32(b, off, v);
}

}  // namespace

// Builds the whole script or returns an error; a partly parsed script is not handed out. Command
// keys that mean the same code, such as "24" and "0x18", add to one queue.
cx_common::Result<Script> ParseScript(std::string_view text) {
  try {
    json doc = json::parse(text);
    if (!doc.is_object()) return Fail(ErrorKind::kInvalidArgument, "the script is a JSON object");
    for (const auto& [k, v] : doc.items()) {
      // "files" is accepted but not read here; WriteScriptFiles takes it from the same text.
      if (k != "commands" && k != "files") return Fail(ErrorKind::kInvalidArgument, "unknown script key \"" + k + "\"");
    }
    Script script;
    const json commands = doc.value("commands", json::object());
    if (!commands.is_object()) return Fail(ErrorKind::kInvalidArgument, "\"commands\" is an object");
    for (const auto& [key, steps] : commands.items()) {
      auto code = CommandCode(key);
      if (!code) return std::unexpected(code.error());
      if (!steps.is_array()) return Fail(ErrorKind::kInvalidArgument, "the steps of command " + key + " are an array");
      for (size_t i = 0; i < steps.size(); ++i) {
        auto step = ParseStep(steps[i]);
        if (!step) {
          // The step index counts from 0 and is put before the step's own message.
          return Fail(ErrorKind::kInvalidArgument, "command " + key + " step " + std::to_string(i) + ": " + step.error().Text());
        }
        script.steps[*code].push_back(*step);
      }
    }
    return script;
  } catch (const std::exception& e) {
    // Catches both malformed JSON and the conversion errors thrown while the steps are read.
    return Fail(ErrorKind::kInvalidArgument, std::string("script: ") + e.what());
  }
}

// Gives -1 when the datagram is too short to hold the word, so a record can be made of any input.
int32_t Record::command() const { return GetI32(bytes, 0).value_or(-1); }
int32_t Record::key() const { return GetI32(bytes, 8).value_or(-1); }

// What one request sets off: the datagrams share one due time and one receiver and leave together.
struct Agent::Pending {
  cx_common::TimePoint due;
  sockaddr_in to{};
  std::vector<std::pair<int, Bytes>> sends;  // socket, datagram, in order
};

cx_common::Result<std::unique_ptr<Agent>> Agent::Start(Options options) {
  std::unique_ptr<Agent> a(new Agent());
  // If this fails, the unique_ptr destroys the agent, and its destructor cleans up.
  if (auto ok = BindTriple(options.base_port, a->fds_); !ok) return std::unexpected(ok.error());
  // Asked from the socket, because base_port may have been 0.
  a->base_port_ = LocalPort(a->fds_[0]);
  std::string err;
  // A fourth socket on a port of its own, the source of answers that come from the wrong port.
  a->other_fd_ = BindLoopback(0, &err);
  a->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (a->other_fd_ < 0 || a->wake_fd_ < 0) {
    // No thread runs yet, so this only closes what has been opened so far.
    a->Stop();
    return Fail(ErrorKind::kUnavailable, "stray socket or wake-up: " + (err.empty() ? std::strerror(errno) : err));
  }
  a->other_port_ = LocalPort(a->other_fd_);
  if (!options.record_path.empty()) {
    a->record_path_ = options.record_path;
    // Opened here just to create the file and to report a bad path to the caller. Serve opens it
    // again without O_CREAT. Lines already in the file stay, since it is not truncated.
    int fd = ::open(options.record_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      a->Stop();
      return Fail(ErrorKind::kInvalidArgument, "record file " + options.record_path + ": " + std::strerror(errno));
    }
    ::close(fd);
  }
  a->script_ = std::move(options.script);
  a->strict_ = options.strict;
  // Must come last: Serve reads the descriptors, base port, record path and strict flag without a
  // lock, so they have to be set before the thread exists. The raw pointer stays valid because the
  // Agent object itself does not move and its destructor joins the thread.
  a->thread_ = std::jthread([raw = a.get()](std::stop_token st) { raw->Serve(st); });
  return a;
}

Agent::~Agent() { Stop(); }

// Can be called again: the thread is no longer joinable and the descriptors are -1. Answers that
// are not yet due are not sent.
void Agent::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    // Without this write the thread would see the stop request only when its poll ended, up to
    // 1000 ms later.
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  // Only after the join, since the serving thread polls and sends on these descriptors.
  CloseAll(fds_, 3);
  CloseAll(&other_fd_, 1);
  CloseAll(&wake_fd_, 1);
}

// Adds the step behind those still queued for the command, so it is used after them.
void Agent::Push(int32_t command, Step step) {
  std::lock_guard lock(mu_);
  script_.steps[command].push_back(std::move(step));
}

void Agent::SetScript(Script script) {
  std::lock_guard lock(mu_);
  // Replaces the steps of all commands at once, including one that is partly used up; answers
  // already pending are still sent.
  script_ = std::move(script);
}

std::vector<Record> Agent::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

bool Agent::WaitForRecords(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The predicate is checked before waiting, so records that came earlier count. The result is
  // false if fewer than n are there when the limit ends.
  return arrived_.wait_for(lock, limit, [&] { return records_.size() >= n; });
}

void Agent::ClearRecords() {
  std::lock_guard lock(mu_);
  records_.clear();
}

// Each round polls, reads at most one datagram from each socket and then sends what is due. The
// poll timeout is shortened to the earliest pending answer, so a delayed answer needs no timer or
// further thread.
void Agent::Serve(std::stop_token stop) {
  auto clock = cx_common::SystemClock();
  std::string buf(kMaxDatagram, '\0');
  while (!stop.stop_requested()) {
    int timeout_ms = 1000;
    if (!pending_.empty()) {
      auto first = std::min_element(pending_.begin(), pending_.end(),
                                    [](const auto& x, const auto& y) { return x->due < y->due; });
      // Rounded up, because poll counts whole milliseconds: with 0.4 ms left, rounding down would
      // give 0 and spin until the answer is due.
      auto left = std::chrono::ceil<std::chrono::milliseconds>((*first)->due - clock->Now()).count();
      // An overdue answer gives 0, so poll returns at once. Clamping before the cast keeps a long
      // delay from overflowing int.
      timeout_ms = static_cast<int>(std::clamp<int64_t>(left, 0, 1000));
    }
    // The order matters below: 0 to 2 are the agent's ports in step with fds_, 3 is the stray
    // socket and 4 the wake-up.
    pollfd p[5] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}, {fds_[2], POLLIN, 0}, {other_fd_, POLLIN, 0},
                   {wake_fd_, POLLIN, 0}};
    int n = ::poll(p, 5, timeout_ms);
    // An interrupted poll is no reason to stop. n is then negative, so the reads below are
    // skipped, but due answers are still sent.
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; n > 0 && i < 3; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      // MSG_DONTWAIT because poll can report a socket whose datagram is gone by the time it is
      // read; a blocking read would then hold up the whole loop.
      ssize_t got = ::recvfrom(fds_[i], buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (got < 0) continue;
      char ip[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      Record r{buf.substr(0, static_cast<size_t>(got)), base_port_ + i, ntohs(from.sin_port), ip, ""};
      // A datagram that fails the check is still recorded, with the reason; only strict mode also
      // leaves it unanswered.
      if (auto ok = CheckDatagram(r.bytes); !ok) r.problem = ok.error().Text();
      if (!record_path_.empty()) {
        nlohmann::json line = {{"port", r.port}, {"from", r.sender_port}, {"command", r.command()}, {"key", r.key()},
                               {"length", r.bytes.size()}, {"hex", Hex(r.bytes)}};
        if (!r.problem.empty()) line["problem"] = r.problem;
        std::string text = line.dump() + "\n";
        // Opened and closed for each request, so the line has been handed to the system before the
        // answer goes out. O_APPEND puts it at the end of the file.
        int fd = ::open(record_path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
          (void)!::write(fd, text.data(), text.size());
          ::close(fd);
        }
      }
      // Recorded before it is answered: a client that holds the answer finds its request in
      // the record.
      {
        std::lock_guard lock(mu_);
        records_.push_back(r);
      }
      arrived_.notify_all();
      if (!strict_ || r.problem.empty()) Answer(i, r);
    }
    if (n > 0 && (p[3].revents & POLLIN)) {
      // Datagrams sent to the stray socket are no requests to the agent: dropped.
      (void)::recv(other_fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    }
    if (n > 0 && (p[4].revents & POLLIN)) {
      // Reading resets the eventfd's counter; otherwise poll would keep reporting it as ready.
      uint64_t v;
      (void)!::read(wake_fd_, &v, sizeof v);
    }
    SendDue();
  }
}

// Picks the step under the lock, builds the datagrams from a copy of it and queues them, so the
// script can be changed by other threads meanwhile.
void Agent::Answer(int socket_index, const Record& r) {
  Step step;
  {
    std::lock_guard lock(mu_);
    auto it = script_.steps.find(r.command());
    // The "*" queue serves commands that have no steps of their own and those whose steps are used
    // up. If it is empty as well, the default Step above applies.
    if (it == script_.steps.end() || it->second.empty()) it = script_.steps.find(kAnyCommand);
    if (it != script_.steps.end() && !it->second.empty()) {
      step = it->second.front();
      // The count goes down in the queued step and not in the copy: with times 2 the step serves
      // two requests and is then removed, while with times 0 it stays at the front.
      if (step.times > 0 && --it->second.front().times == 0) it->second.pop_front();
    }
  }
  if (step.action == Step::Action::kSilent) return;
  Bytes answer = step.action == Step::Action::kEcho ? r.bytes : step.reply;
  const int32_t cmd = r.command(), key = r.key();
  // The request's command and key are put in first, so that the deliberate errors below can
  // replace them. raw turns off only this step; wrong_key and the others still apply.
  if (step.action == Step::Action::kAnswer && !step.raw) {
    PutWordIfPresent(answer, 0, cmd);
    PutWordIfPresent(answer, 8, key);
  }
  // For a request with key 41 this gives 42, while the stale datagram further down carries 40.
  if (step.wrong_key) PutWordIfPresent(answer, 8, key + 1);
  if (step.wrong_command) PutWordIfPresent(answer, 0, cmd + 1);
  if (step.length_word) PutWordIfPresent(answer, 4, *step.length_word);
  // Cut last, after the words have been patched, and only ever shorter: a value beyond the
  // answer's size changes nothing.
  if (step.truncate && *step.truncate < answer.size()) answer.resize(*step.truncate);

  auto pending = std::make_unique<Pending>();
  pending->due = cx_common::SystemClock()->Now() + step.delay;
  pending->to.sin_family = AF_INET;
  inet_pton(AF_INET, r.sender_ip.c_str(), &pending->to.sin_addr);
  pending->to.sin_port = htons(static_cast<uint16_t>(r.sender_port));
  const int own = fds_[socket_index];
  // The order of these pushes is the order of sending: the stray copy, the stale one, the answer
  // with its repeats, then the further datagrams.
  if (step.stray_first) pending->sends.emplace_back(other_fd_, answer);
  if (step.stale_key_first) {
    // Copied from the finished answer, so it differs in the key alone and has the same length word
    // and cut.
    Bytes stale = answer;
    PutWordIfPresent(stale, 8, key - 1);
    pending->sends.emplace_back(own, stale);
  }
  // Runs to extra inclusive, since the answer itself counts too: extra 2 sends three equal
  // datagrams.
  for (int i = 0; i <= step.extra; ++i) pending->sends.emplace_back(step.from_other_port ? other_fd_ : own, answer);
  // Sent as the script gives them, without the request's command or key, and from the port that
  // was asked.
  for (const auto& next : step.then) pending->sends.emplace_back(own, next);
  pending_.push_back(std::move(pending));
  // An answer without delay leaves before the next datagram is read.
  SendDue();
}

void Agent::SendDue() {
  // One clock reading serves the whole pass, so answers with the same due time leave in the same
  // pass.
  const auto now = cx_common::SystemClock()->Now();
  // The list is not sorted by due time, so every entry is looked at; a slow answer does not hold
  // back a faster one queued after it.
  for (auto it = pending_.begin(); it != pending_.end();) {
    if ((*it)->due > now) {
      ++it;
      continue;
    }
    for (const auto& [fd, bytes] : (*it)->sends) {
      ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&(*it)->to), sizeof(sockaddr_in));
    }
    // erase returns the entry that follows, so the loop moves on here without an increment.
    it = pending_.erase(it);
  }
}

}  // namespace testing_ruvoagent

// The stand-in's own HTTP/1.1 server: it reads requests the way the storage service does, so that
// what reaches the handler is exactly what a client put on the wire.
//
// Why not a general-purpose server library: the stand-in must see that a body ended short of its
// Content-Length or that a chunked body was cut off (and refuse the request), must answer
// "Expect: 100-continue" in any letter case, must treat a request without Content-Length and
// without chunked coding as having no body (and so answer a bare POST at once), and must hand
// stored bytes to the socket without copying them into an answer string first.
//
// One thread per connection, at most `max_connections` at once (further peers wait in the listen
// backlog). A Server is safe for concurrent use; Stop (or the destructor) closes the listening
// socket, cuts open connections and waits for their threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "framework/cx_common/error.h"

namespace testing_vabo::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The first value of `name` (letter case ignored), or null.
const std::string* FindField(const Fields& fields, std::string_view name);

struct Request {
  std::string method;
  std::string target;   // as sent: path and query, still percent-encoded
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  Fields headers;       // in arrival order, names as sent
  std::string remote_addr;

  const std::string* Find(std::string_view name) const { return FindField(headers, name); }
  std::string Get(std::string_view name) const {
    const std::string* v = Find(name);
    return v ? *v : std::string();
  }
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
};

// How a request body ended.
enum class BodyEnd {
  Complete,    // every announced byte arrived (or the request had no body)
  Incomplete,  // the peer closed, the chunked coding broke off, or it was malformed
  TimedOut,    // no byte arrived within the read time-out
  Stopped,     // the sink asked to stop
  Oversized,   // more bytes than the declared Content-Length were on the wire at once
};

class Connection;

// The body of one request, read on demand. Reading it sends "100 Continue" first when the
// client asked for it.
class Body {
 public:
  enum class Kind { None, Length, Chunked };
  Kind kind() const { return kind_; }
  // The declared Content-Length (Length bodies only).
  uint64_t declared() const { return declared_; }
  bool finished() const { return end_.has_value(); }
  // The client asked for "100 Continue" and has not had it: reading now would ask for a body
  // the answer may not want.
  bool WaitsForContinue() const { return expect_continue_ && !continue_sent_; }
  std::optional<BodyEnd> end() const { return end_; }

  // Feeds every body byte to `sink` in pieces; `sink` returns false to stop. Can be called once;
  // later calls return the first outcome without reading.
  BodyEnd Read(const std::function<bool(const char*, size_t)>& sink);
  // Reads the whole body into `out` when it has at most `limit` bytes; a longer body is read to
  // its end and gives Stopped.
  BodyEnd ReadAll(std::string* out, size_t limit);

  // Sees every body byte as it is read, whoever reads it (set before the body is read).
  std::function<void(const char*, size_t)> tap;

 private:
  friend class Connection;
  Connection* conn_ = nullptr;
  Kind kind_ = Kind::None;
  uint64_t declared_ = 0;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  std::optional<BodyEnd> end_;
};

// Writes answer bytes; false when the connection failed.
using WriteFn = std::function<bool(const char*, size_t)>;
// Produces `length` answer bytes starting at `offset` through `write`; false ends the answer
// there (the connection is then closed, so the peer sees a short body).
using Provider = std::function<bool(uint64_t offset, uint64_t length, const WriteFn& write)>;

struct Response {
  int status = 200;
  Fields headers;
  std::string body;
  // When set, the answer's bytes come from it instead of `body`, and `length` is announced.
  Provider provider;
  uint64_t length = 0;
  // Announce `length` (or the size of `body`) but send no bytes: the answer to HEAD.
  bool length_only = false;
  bool close = false;  // close the connection after this answer
  // Announce no length: the body ends where the connection is closed, as old servers and
  // streaming origins answer.
  bool no_length = false;
  bool abort = false;  // close the connection without sending this answer

  void Set(std::string name, std::string value);
  void Erase(std::string_view name);
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const { return FindField(headers, name) != nullptr; }
  void SetBody(std::string text, const std::string& content_type);
};

using Handler = std::function<void(const Request&, Body&, Response&)>;

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  int max_connections = 64;
  std::chrono::milliseconds read_timeout{60000};   // within a request
  std::chrono::milliseconds idle_timeout{10000};   // between requests of a kept-alive connection
  std::chrono::milliseconds write_timeout{60000};
  size_t max_header_bytes = 64 << 10;
};

class Server {
 public:
  static cx_common::Result<std::unique_ptr<Server>> Start(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const { return port_; }
  void Stop();

 private:
  Server(ServerOptions options, Handler handler) : options_(std::move(options)), handler_(std::move(handler)) {}
  void AcceptLoop();
  void Serve(int fd, std::string peer);

  friend class Connection;
  ServerOptions options_;
  Handler handler_;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};  // a pipe that interrupts poll() when stopping
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> open_;  // fds of connections being served
  int active_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace testing_vabo::http

// A stand-in for the time-series database the worker's monitor writes to: a loopback HTTP or
// HTTPS server with the three calls the monitor makes.
//
//   GET  /_metrics               {"result": {"metrics": [names]}, "status": 200}
//   PUT  /_metric/<name>         a metric definition: an object with "tags", "time", "fields" and
//                                "options" objects; the name is listed afterwards
//   POST /<name>/doc/_bulk       pairs of lines, an action ({"index": {...}}) and a document
//                                (a JSON object); {"took", "errors", "items"}
//
// With a password set, every call must carry basic authentication for the user and password
// (401 otherwise). Requests are judged before any scripted answer replaces the real one. Every
// request is recorded. Its own parsing throughout: it shares no code with the monitor.
//
// Safe for concurrent calls; scripting and inspection may run while it serves.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_tevrin {

struct Request {
  std::string method;
  std::string path;
  std::string authorization;  // the header as received, "" when absent
  std::string content_type;
  std::string body;
};

struct Answer {
  int status = 200;
  std::string body;
};

class Server {
 public:
  struct Options {
    bool tls = false;
    std::string cert_file, key_file;  // for tls
    std::string user, password;       // password empty: no authentication asked for
  };

  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;

  // Metric names listed before any definition arrives.
  void AddMetric(const std::string& name);
  // Replaces the answer of every well-formed call to `path` from now on (nullopt: the real one).
  void Script(const std::string& path, std::optional<Answer> answer);

  std::vector<Request> Requests() const;
  // The documents of every accepted bulk write, in order, as their JSON text.
  std::vector<std::string> Documents() const;
  // The definition bodies accepted, in order.
  std::vector<std::string> Definitions() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_tevrin

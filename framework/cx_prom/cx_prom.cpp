/*
 * Registers metric vectors, looks them up again by name and serves them over HTTP. A registration
 * checks the name, builds the vector and enters it both in the default registry, which a scrape
 * reads, and in a process-wide table, which the lookups read. The table has its own reader-writer
 * lock: registrations hold it exclusively, lookups share it. The HTTP server runs on a thread of
 * its own and renders the default registry afresh for each matching request. Messages go through
 * one replaceable logger, which may run while the table lock is held, so a logger must not
 * register or look up metrics.
 */
#include "framework/cx_prom/cx_prom.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "framework/cx_prom/process_collector.h"

namespace cx_prom {
namespace {

constexpr const char* kNamespace = "cx";
constexpr const char* kSubSystem = "service";

// A key enters `keys` together with the map of its kind, so a name taken by one kind is refused
// for the other three. `lock` guards all five containers.
struct CxMetrics {
  std::shared_mutex lock;
  std::unordered_set<std::string> keys;
  std::unordered_map<std::string, std::shared_ptr<CounterVec>> counters;
  std::unordered_map<std::string, std::shared_ptr<GaugeVec>> gauges;
  std::unordered_map<std::string, std::shared_ptr<SummaryVec>> summaries;
  std::unordered_map<std::string, std::shared_ptr<HistogramVec>> histograms;
};

// Allocated once and never destroyed, so threads and static destructors that still run at process
// exit can use the table.
CxMetrics& Metrics() {
  static CxMetrics* m = new CxMetrics();
  return *m;
}

std::mutex& LoggerMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

Logger& PackageLogger() {
  static Logger* l = new Logger();
  return *l;
}

// The logger is copied under the mutex and called outside it, so it may itself call SetLogger
// without deadlock. A copy already taken can still run after SetLogger has returned.
void Log(LogLevel level, std::string_view msg) {
  Logger l;
  {
    std::lock_guard lock(LoggerMutex());
    l = PackageLogger();
  }
  if (l) l(level, msg);
}

// Narrows the half-open range [b, e) from both ends; a string of blanks ends with b == e and gives
// "". The casts matter because isspace is undefined for negative char values.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Expects the trimmed name. The limit counts bytes and is inclusive: 128 pass, 129 fail.
cx_common::Status ValidateRawName(const std::string& name) {
  if (name.empty()) {
    Log(LogLevel::Warn, "empty counter name");
    return cx_common::Fail("empty counter name");
  }
  if (name.size() > kMaxNameLength) {
    std::string msg = "exceed max name length:" + std::to_string(kMaxNameLength);
    Log(LogLevel::Warn, msg);
    return cx_common::Fail(msg);
  }
  return cx_common::Ok();
}

// "Memory" becomes "cx::service::Memory". This is only the table's key; the exposed name is built
// from MakeOpts.
std::string Key(const std::string& name) { return std::string(kNamespace) + "::" + kSubSystem + "::" + name; }

// {"a", "b"} gives "[a b]" and no keys give "[]".
std::string LabelList(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) out += (i ? " " : "") + keys[i];
  return out + "]";
}

std::string Help(const char* kind, const std::string& name, const std::vector<std::string>& keys) {
  return std::string("This is ") + kind + " for name:" + name + " and labels:" + LabelList(keys);
}

// The shared steps of every registration: lock, name check, key check, make, register, store.
template <typename Vec, typename Make>
cx_common::Status Register(std::string_view rawName, std::unordered_map<std::string, std::shared_ptr<Vec>> CxMetrics::*map,
                           Make make) {
  CxMetrics& m = Metrics();
  // Held to the end, so that two threads registering one name cannot both pass the duplicate
  // check.
  std::unique_lock lock(m.lock);
  std::string name = Trim(rawName);
  if (auto st = ValidateRawName(name); !st) return st;
  std::string key = Key(name);
  if (m.keys.contains(key)) {
    std::string msg = "duplicate metrics:" + key;
    Log(LogLevel::Warn, msg);
    return cx_common::Fail(msg);
  }
  // The client's own checks run here. Their error goes back to the caller without being logged,
  // unlike the name and duplicate errors above.
  cx_common::Result<std::shared_ptr<Vec>> vec = make(name);
  if (!vec) return cx_common::Fail(vec.error());
  // The table is written only after the registry has accepted the vector, so a refused name stays
  // free and can be tried again.
  if (auto st = DefaultRegistry().Register(*vec); !st) return st;
  (m.*map)[key] = *vec;
  m.keys.insert(key);
  return cx_common::Ok();
}

Opts MakeOpts(const std::string& name, std::string help, const std::vector<std::string>& keys) {
  return Opts{kNamespace, kSubSystem, name, std::move(help), keys};
}

// Searches the map of one kind only: a name registered as a counter counts as missing when asked
// for as a gauge. The returned pointer shares ownership, so it stays valid after the lock is
// released.
template <typename Vec>
std::shared_ptr<Vec> FindVec(std::string_view rawName, std::unordered_map<std::string, std::shared_ptr<Vec>> CxMetrics::*map,
                             const char* missing) {
  CxMetrics& m = Metrics();
  std::shared_lock lock(m.lock);
  std::string name = Trim(rawName);
  if (!ValidateRawName(name)) return nullptr;
  auto it = (m.*map).find(Key(name));
  if (it == (m.*map).end()) {
    Log(LogLevel::Warn, missing);
    return nullptr;
  }
  return it->second;
}

// Turns the client's error, such as a wrong number of values, into a warning and an empty pointer.
template <typename T>
std::shared_ptr<T> Child(cx_common::Result<std::shared_ptr<T>> r) {
  if (!r) {
    Log(LogLevel::Warn, "values did not match with labels err:" + r.error().Text());
    return nullptr;
  }
  return *r;
}

// Prints in ascending quantile order, as in "map[0.5:0.05 0.9:0.01]". The limit of 21 keeps values
// below 1e21 out of exponent form.
std::string ObjectivesText(const std::map<double, double>& o) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [q, e] : o) {
    out += (first ? "" : " ") + FormatFloat(q, 21) + ":" + FormatFloat(e, 21);
    first = false;
  }
  return out + "]";
}

// ---- the metrics server ----------------------------------------------------------------------

class HttpPromServer final : public PromServer {
 public:
  HttpPromServer(std::string port, std::string path) : port_(std::move(port)), path_(std::move(path)) {
    server_.set_socket_options([](socket_t sock) {
      // Without SO_REUSEPORT a taken port fails to bind instead of being shared silently.
      int yes = 1;
      // Lets a restarted process bind its port while old connections still linger in TIME_WAIT.
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // The path is compared as it stands: the router's own patterns are regular expressions, so a
    // configured "/metrics(x" would not compile and "/met.ics" would also answer "/metXics".
    // Everything else falls through to the router, which has no routes and answers 404.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // The library has already cut off the query and decoded percent escapes, so "/metrics?x=1"
      // matches "/metrics".
      if ((req.method != "GET" && req.method != "HEAD") || req.path != path_) return httplib::Server::HandlerResponse::Unhandled;
      res.set_content(DefaultRegistry().Gather(), "text/plain; version=0.0.4; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    });
    // Started last, because Serve uses the server at once and needs the socket options and the
    // handler in place.
    thread_ = std::thread([this] { Serve(); });
  }

  // Serve uses the members until it returns, so it must be joined before they go; destroying a
  // joinable std::thread would also end the process.
  ~HttpPromServer() override {
    Shutdown();
    if (thread_.joinable()) thread_.join();
  }

  // 0 stands for a timeout as well as for a failure.
  int WaitReady(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return state_ != State::Starting; });
    return state_ == State::Serving ? boundPort_ : 0;
  }

  void Shutdown() override {
    std::unique_lock lock(mu_);
    stopping_ = true;
    // stop() only reaches a server that is already listening: repeat it until serving ends,
    // which also covers a stop that lands between the bind and the start of listening.
    while (!finished_) {
      // Serve needs mu_ to record its progress and its end, so the lock is not held across stop().
      lock.unlock();
      if (server_.is_running()) server_.stop();
      lock.lock();
      cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return finished_; });
    }
  }

 private:
  enum class State { Starting, Serving, Failed };

  // Runs on thread_ and moves state_ from Starting to Serving or Failed; finished_ is set last in
  // either case.
  void Serve() {
    int port = -1;
    int n = 0;
    auto [p, ec] = std::from_chars(port_.data(), port_.data() + port_.size(), n);
    // The whole text must be a number in range: "80a" stops before the end and "70000" is too
    // large, so both leave port at -1.
    if (ec == std::errc() && p == port_.data() + port_.size() && n >= 0 && n <= 65535) port = n;
    std::string error;
    if (port < 0) {
      error = "listen tcp: lookup port " + port_ + ": unknown port";
    } else {
      // Cleared so that an older error is not reported as the cause; a bind that fails without
      // setting errno is reported as address in use.
      errno = 0;
      int bound = port == 0 ? server_.bind_to_any_port("0.0.0.0") : (server_.bind_to_port("0.0.0.0", port) ? port : -1);
      if (bound < 0) {
        error = "listen tcp 0.0.0.0:" + port_ + ": bind: " + std::strerror(errno ? errno : EADDRINUSE);
      } else {
        bool stopped;
        {
          std::lock_guard lock(mu_);
          state_ = State::Serving;
          boundPort_ = bound;
          // Read under the same lock that publishes Serving. A Shutdown that came earlier is seen
          // here and listening is skipped; a later one finds the server through its retry loop.
          stopped = stopping_;
        }
        cv_.notify_all();
        if (!stopped) server_.listen_after_bind();
        error = "http: Server closed";
      }
    }
    // Serving that ends because Shutdown asked for it is the normal stop, not a failure.
    bool asked;
    {
      std::lock_guard lock(mu_);
      // A failed bind leaves state_ at Starting, so it is logged as an error even if Shutdown was
      // called meanwhile.
      asked = stopping_ && state_ == State::Serving;
    }
    // Logged before the final state is set, so whoever sees WaitReady report a failure or Shutdown
    // return can rely on the line having been delivered.
    Log(asked ? LogLevel::Info : LogLevel::Error, "failed to serving, " + error);
    {
      std::lock_guard lock(mu_);
      if (state_ == State::Starting) state_ = State::Failed;
      finished_ = true;
    }
    cv_.notify_all();
  }

  const std::string port_, path_;
  httplib::Server server_;
  // Guards state_, boundPort_, stopping_ and finished_; cv_ signals their changes.
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Starting;
  int boundPort_ = 0;
  bool stopping_ = false;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace

// Maps each quantile to its allowed rank error: 0.99 with 0.001 over 1000 values accepts ranks of
// about 989 to 991.
const std::map<double, double>& CxSummaryObjectives() {
  static const std::map<double, double> o = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}, {0.999, 0.0001}};
  return o;
}

void SetLogger(Logger logger) {
  std::lock_guard lock(LoggerMutex());
  PackageLogger() = std::move(logger);
}

cx_common::Status RegisterCounter(std::string_view name, const std::vector<std::string>& labelKeys) {
  return Register<CounterVec>(name, &CxMetrics::counters, [&](const std::string& n) {
    return NewCounterVec(MakeOpts(n, Help("counter", n, labelKeys), labelKeys));
  });
}

cx_common::Status RegisterGauge(std::string_view name, const std::vector<std::string>& labelKeys) {
  return Register<GaugeVec>(name, &CxMetrics::gauges, [&](const std::string& n) {
    return NewGaugeVec(MakeOpts(n, Help("gauge", n, labelKeys), labelKeys));
  });
}

// Only a missing map selects the defaults; an empty map is passed on as it is. The choice is made
// inside the callback, so a rejected or duplicate name gives no warning about objectives.
cx_common::Status RegisterSummary(std::string_view name, const std::optional<std::map<double, double>>& objectives,
                                  const std::vector<std::string>& labelKeys) {
  return Register<SummaryVec>(name, &CxMetrics::summaries, [&](const std::string& n) {
    std::map<double, double> o;
    if (objectives) {
      o = *objectives;
    } else {
      Log(LogLevel::Warn, "no objectives provided, using default cxSummaryObjectives:" + ObjectivesText(CxSummaryObjectives()));
      o = CxSummaryObjectives();
    }
    return NewSummaryVec(MakeOpts(n, Help("summary", n, labelKeys), labelKeys), std::move(o));
  });
}

// A missing list and an empty one lead to the same default buckets; only the missing one is warned
// about.
cx_common::Status RegisterHistogram(std::string_view name, const std::optional<std::vector<double>>& buckets,
                                    const std::vector<std::string>& labelKeys) {
  return Register<HistogramVec>(name, &CxMetrics::histograms, [&](const std::string& n) {
    if (!buckets) Log(LogLevel::Warn, "no bucket provided, using empty bucket");
    return NewHistogramVec(MakeOpts(n, Help("histogram", n, labelKeys), labelKeys), buckets.value_or(std::vector<double>{}));
  });
}

std::shared_ptr<Counter> GetCounterWithValues(std::string_view name, const std::vector<std::string>& values) {
  auto vec = FindVec(name, &CxMetrics::counters, "please register counter first.");
  return vec ? Child(vec->WithLabelValues(values)) : nullptr;
}

// Values are matched by label name, so their order does not matter here.
std::shared_ptr<Counter> GetCounterWithLabels(std::string_view name, const std::map<std::string, std::string>& labels) {
  auto vec = FindVec(name, &CxMetrics::counters, "please register counter first.");
  return vec ? Child(vec->With(labels)) : nullptr;
}

std::shared_ptr<Gauge> GetGaugeWithValues(std::string_view name, const std::vector<std::string>& values) {
  auto vec = FindVec(name, &CxMetrics::gauges, "please register gauge first.");
  return vec ? Child(vec->WithLabelValues(values)) : nullptr;
}

std::shared_ptr<Observer> GetSummaryWithValues(std::string_view name, const std::vector<std::string>& values) {
  auto vec = FindVec(name, &CxMetrics::summaries, "please register summary first.");
  return vec ? std::shared_ptr<Observer>(Child(vec->WithLabelValues(values))) : nullptr;
}

std::shared_ptr<Observer> GetHistogramWithValues(std::string_view name, const std::vector<std::string>& values) {
  auto vec = FindVec(name, &CxMetrics::histograms, "please register histogram first.");
  return vec ? std::shared_ptr<Observer>(Child(vec->WithLabelValues(values))) : nullptr;
}

std::unique_ptr<PromServer> StartProm(std::string_view rawPort, std::string_view rawPath) {
  std::string port = Trim(rawPort), path = Trim(rawPath);
  if (port.empty()) {
    Log(LogLevel::Info, std::string("port is empty, using default port:") + DefaultPort);
    port = DefaultPort;
  }
  if (path.empty() || path[0] != '/') {
    Log(LogLevel::Info, std::string("invalid path, using default path:") + DefaultPath);
    path = DefaultPath;
  }
  // One collector serves every call. A second StartProm has it refused as a duplicate, logs that
  // and still starts its server.
  static std::shared_ptr<Collector> process = NewProcessCollector(kNamespace);
  if (auto st = DefaultRegistry().Register(process); !st) Log(LogLevel::Error, "failed to register collector, " + st.error().Text());
  return std::make_unique<HttpPromServer>(port, path);
}

}  // namespace cx_prom

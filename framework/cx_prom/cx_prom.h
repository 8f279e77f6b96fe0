// The framework's metrics: one process-wide registry of named metric vectors under the namespace
// "cx" and the subsystem "service" (exposed as cx_service_<name>), lookups that hand out the
// metric of one label combination, and the HTTP server that exposes every metric of the process.
//
// Services register their metrics once at start-up and update them through the lookups. A
// lookup that fails logs a warning and returns an empty pointer: test it before use. Names are
// trimmed of white space; all four kinds share one key space ("cx::service::<name>").
//
// Registrations and lookups are safe for concurrent use; a lookup takes only a shared lock of
// the registry and a shard of the vector, and updates through a returned metric take none.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/error.h"
#include "framework/cx_prom/client.h"

namespace cx_prom {

inline constexpr const char* DefaultPort = "1608";
inline constexpr const char* DefaultPath = "/metrics";
inline constexpr size_t kMaxNameLength = 128;

const std::map<double, double>& CxSummaryObjectives();

enum class LogLevel { Info, Warn, Error };
using Logger = std::function<void(LogLevel, std::string_view message)>;
// The package's logger discards everything until the bootstrapper hands over the application
// logger; an empty function discards again.
void SetLogger(Logger logger);

cx_common::Status RegisterCounter(std::string_view name, const std::vector<std::string>& labelKeys);
cx_common::Status RegisterGauge(std::string_view name, const std::vector<std::string>& labelKeys);
// No objectives: CxSummaryObjectives (with a warning).
cx_common::Status RegisterSummary(std::string_view name, const std::optional<std::map<double, double>>& objectives,
                                  const std::vector<std::string>& labelKeys);
// No bucket list: an empty one (with a warning); an empty list means the default buckets.
cx_common::Status RegisterHistogram(std::string_view name, const std::optional<std::vector<double>>& buckets,
                                    const std::vector<std::string>& labelKeys);

// Label values in the order of the label keys given at registration.
std::shared_ptr<Counter> GetCounterWithValues(std::string_view name, const std::vector<std::string>& values);
std::shared_ptr<Counter> GetCounterWithLabels(std::string_view name, const std::map<std::string, std::string>& labels);
std::shared_ptr<Gauge> GetGaugeWithValues(std::string_view name, const std::vector<std::string>& values);
std::shared_ptr<Observer> GetSummaryWithValues(std::string_view name, const std::vector<std::string>& values);
std::shared_ptr<Observer> GetHistogramWithValues(std::string_view name, const std::vector<std::string>& values);

// The metrics HTTP server: serves only its path (404 elsewhere) from the default registry, with
// the process collector registered under "cx".
class PromServer {
 public:
  virtual ~PromServer() = default;
  // The bound port once listening, or 0 when serving failed; waits at most `timeout`.
  virtual int WaitReady(std::chrono::milliseconds timeout) = 0;
  // Stops serving; the serving task then logs "failed to serving, http: Server closed".
  virtual void Shutdown() = 0;
};

// Returns at once; the server binds and serves on a task of its own. A port that cannot be
// bound is logged ("failed to serving, %v") and the process goes on without a metrics server.
// The port "0" takes a free port (tests).
std::unique_ptr<PromServer> StartProm(std::string_view port, std::string_view path);

}  // namespace cx_prom

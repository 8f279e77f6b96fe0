// A small Prometheus client: counters, gauges, histograms and summaries with label vectors, a
// registry, and the text exposition format (version 0.0.4).
//
// Updates are safe for concurrent use and take no registry lock: counters spread increments over
// cache-line-sized slots so that many threads counting one series do not contend on one line;
// gauges and histogram buckets are atomics; a summary child guards its quantile streams with a
// mutex of its own. Children of a vector are found through a sharded map.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/concurrent_map.h"
#include "framework/cx_common/error.h"
#include "framework/cx_prom/quantile.h"

namespace cx_prom {

enum class MetricType { Counter, Gauge, Histogram, Summary };

// One exposed line: the family name plus `suffix`, its labels and value.
struct Sample {
  std::string suffix;  // "", "_bucket", "_sum", "_count"
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

struct Family {
  std::string name;
  std::string help;
  MetricType type = MetricType::Counter;
  std::vector<Sample> samples;
};

// Anything the registry can gather.
class Collector {
 public:
  virtual ~Collector() = default;
  // The family names this collector exposes; fixed for its life.
  virtual std::vector<std::string> FamilyNames() const = 0;
  virtual void Collect(std::vector<Family>& out) const = 0;
};

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void Observe(double v) = 0;
};

class Counter {
 public:
  void Inc() { Add(1); }
  // Negative amounts are ignored: a counter never goes down.
  void Add(double v);
  double Value() const;

 private:
  struct alignas(64) Slot {
    std::atomic<double> v{0};
  };
  std::array<Slot, 16> slots_;
};

class Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Add(double v) { v_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) { Add(-v); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class Histogram final : public Observer {
 public:
  explicit Histogram(std::vector<double> upperBounds);
  void Observe(double v) override;
  const std::vector<double>& UpperBounds() const { return bounds_; }
  // Cumulative counts per upper bound, then the total count and the sum.
  void Snapshot(std::vector<uint64_t>& cumulative, uint64_t& count, double& sum) const;

 private:
  // Observations from different threads land in different shards, so that a busy series is
  // not one contended cache line; a scrape adds the shards up.
  static constexpr size_t kShards = 8;
  struct alignas(64) Shard {
    std::unique_ptr<std::atomic<uint64_t>[]> counts;  // one per bound, plus +Inf
    std::atomic<double> sum{0};
  };
  std::vector<double> bounds_;
  std::array<Shard, kShards> shards_;
};

class Summary final : public Observer {
 public:
  // Quantiles are estimated over the observations of roughly the last `maxAge`: every value goes
  // into `ageBuckets` targeted-quantile streams (each with a buffer of `bufCap` values), one of
  // which is emptied every maxAge/ageBuckets; the answers come from the stream emptied longest
  // ago. Each objective's answer has a true rank within its allowed error of the values that
  // stream holds. The count and the sum cover every observation and never age.
  Summary(std::map<double, double> objectives, std::chrono::seconds maxAge, int ageBuckets, size_t bufCap,
          cx_common::ClockPtr clock = nullptr);
  void Observe(double v) override;
  // The value of each objective's quantile (NaN without observations), the count and the sum.
  void Snapshot(std::vector<std::pair<double, double>>& quantiles, uint64_t& count, double& sum);

 private:
  void RotateLocked(cx_common::TimePoint now);

  const std::map<double, double> objectives_;
  const cx_common::ClockPtr clock_;
  const cx_common::Duration width_;
  std::mutex mu_;
  std::vector<TargetedQuantiles> streams_;
  size_t head_ = 0;
  cx_common::TimePoint headExpires_;
  uint64_t count_ = 0;
  double sum_ = 0;
};

inline constexpr std::array<double, 11> kDefaultBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                           0.5,   1,    2.5,   5,    10};
inline constexpr std::chrono::seconds kDefaultMaxAge{600};
inline constexpr int kDefaultAgeBuckets = 5;
inline constexpr size_t kDefaultBufCap = 500;

struct Opts {
  std::string ns, subsystem, name, help;
  std::vector<std::string> labelNames;
};

// A family of children, one per combination of label values, created on first use.
template <typename T>
class MetricVec final : public Collector {
 public:
  using Factory = std::function<std::shared_ptr<T>()>;
  MetricVec(std::string fqName, std::string help, MetricType type, std::vector<std::string> labels, Factory make)
      : fqName_(std::move(fqName)), help_(std::move(help)), type_(type), labels_(std::move(labels)), make_(std::move(make)) {}

  const std::string& FqName() const { return fqName_; }
  const std::vector<std::string>& LabelNames() const { return labels_; }

  // Values in the order of the label names.
  cx_common::Result<std::shared_ptr<T>> WithLabelValues(const std::vector<std::string>& values);
  cx_common::Result<std::shared_ptr<T>> With(const std::map<std::string, std::string>& labels);

  std::vector<std::string> FamilyNames() const override { return {fqName_}; }
  void Collect(std::vector<Family>& out) const override;

 private:
  const std::string fqName_, help_;
  const MetricType type_;
  const std::vector<std::string> labels_;
  const Factory make_;
  struct Child {
    std::vector<std::string> values;
    std::shared_ptr<T> metric;
  };
  cx_common::ConcurrentMap<std::string, std::shared_ptr<Child>> children_;
};

using CounterVec = MetricVec<Counter>;
using GaugeVec = MetricVec<Gauge>;
using HistogramVec = MetricVec<Histogram>;
using SummaryVec = MetricVec<Summary>;

// The name namespace_subsystem_name, leaving out empty parts.
std::string BuildFqName(const Opts& opts);

// Each checks the names and the kind's own arguments; the error says what is wrong.
cx_common::Result<std::shared_ptr<CounterVec>> NewCounterVec(const Opts& opts);
cx_common::Result<std::shared_ptr<GaugeVec>> NewGaugeVec(const Opts& opts);
// Empty bounds: kDefaultBuckets. Bounds must increase strictly.
cx_common::Result<std::shared_ptr<HistogramVec>> NewHistogramVec(const Opts& opts, std::vector<double> bounds);
cx_common::Result<std::shared_ptr<SummaryVec>> NewSummaryVec(const Opts& opts, std::map<double, double> objectives);

// A set of collectors whose family names are unique across it.
class Registry {
 public:
  cx_common::Status Register(std::shared_ptr<Collector> c);
  // Every family with at least one sample, in name order, in the text exposition format.
  std::string Gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::set<std::string> names_;
};

Registry& DefaultRegistry();

// Text exposition of families (sorted by the caller).
void WriteText(const std::vector<Family>& families, std::string& out);
// Shortest decimal form of v, in exponent form below 1e-4 and from 10^expLimit on.
std::string FormatFloat(double v, int expLimit);
// Sample values and bounds: exponent form from 1e6 on.
std::string FormatValue(double v);

}  // namespace cx_prom

/*
 * Keeps labelled counters, gauges, histograms and summaries in memory and renders them in the
 * Prometheus text format. The New...Vec functions check names and options, then build a vec whose
 * factory makes a child metric the first time a combination of label values is asked for; callers
 * update that shared metric directly. Counters and histograms spread their writes over per-thread
 * atomic slots that are added up on read, while a summary does its work under a mutex. For a
 * scrape, Registry::Gather has its collectors turn their state into Family samples, sorts these by
 * name and passes them to WriteText. Gather reports only what was given to Register before.
 */
#include "framework/cx_prom/client.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace cx_prom {
namespace {

// The i > 0 test keeps digits out of the first place, so "http_5xx" passes and "5xx_http" fails.
bool ValidMetricName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Stricter than the metric name rule: no colon, and no leading "__", which Prometheus reserves for
// internal labels.
bool ValidLabelName(std::string_view n) {
  if (n.empty() || n.starts_with("__")) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Gives the first problem found. With relies on the label names being unique, which the set checks
// here.
cx_common::Status CheckNames(const std::string& fq, const std::vector<std::string>& labels) {
  if (!ValidMetricName(fq)) return cx_common::Fail("\"" + fq + "\" is not a valid metric name");
  std::set<std::string> seen;
  for (const auto& l : labels) {
    if (!ValidLabelName(l)) return cx_common::Fail("\"" + l + "\" is not a valid label name for metric \"" + fq + "\"");
    if (!seen.insert(l).second) return cx_common::Fail("duplicate label names in constant and variable labels for metric \"" + fq + "\"");
  }
  return cx_common::Ok();
}

// Thread-local slot index of the counters, handed out round robin.
size_t SlotIndex() {
  static std::atomic<size_t> next{0};
  // Relaxed order is enough because only the number itself matters. A thread keeps its slot for
  // life; callers reduce it modulo their own slot count, so threads may share a slot, which the
  // atomic updates allow for.
  thread_local size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

// Ends each label value in a child's key. Without it ("ab", "c") and ("a", "bc") would both give
// "abc". The byte 0xff never occurs in valid UTF-8 text.
constexpr char kSep = '\xff';

// quote is set for label values, which stand inside double quotes; help text is unquoted and keeps
// its quotes as they are. Newlines must be escaped in both, since the format is line based.
void EscapeInto(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (quote && c == '"') out += "\\\"";
    else out += c;
  }
}

const char* TypeName(MetricType t) {
  switch (t) {
    case MetricType::Counter: return "counter";
    case MetricType::Gauge: return "gauge";
    case MetricType::Histogram: return "histogram";
    case MetricType::Summary: return "summary";
  }
  return "untyped";
}

}  // namespace

// ---- metrics ----------------------------------------------------------------------------------

void Counter::Add(double v) {
  // Written as a negation so that NaN is dropped along with zero and negative values; a counter
  // must never go down.
  if (!(v > 0)) return;
  slots_[SlotIndex() % slots_.size()].v.fetch_add(v, std::memory_order_relaxed);
}

// The slots are read one after another while writers carry on, so the result may miss additions
// made during the loop.
double Counter::Value() const {
  double sum = 0;
  for (const auto& s : slots_) sum += s.v.load(std::memory_order_relaxed);
  return sum;
}

// One count more than there are bounds: the last takes values above every bound. new[] may leave
// the atomics without a usable value, hence the explicit stores.
Histogram::Histogram(std::vector<double> upperBounds) : bounds_(std::move(upperBounds)) {
  for (auto& sh : shards_) {
    sh.counts.reset(new std::atomic<uint64_t>[bounds_.size() + 1]);
    for (size_t i = 0; i <= bounds_.size(); ++i) sh.counts[i].store(0);
  }
}

// Needs sorted bounds, which NewHistogramVec enforces. With bounds {1, 2, 5}, 2 goes to index 1
// and 7 to index 3, the overflow slot.
void Histogram::Observe(double v) {
  // Buckets are "less than or equal": v lands in the first bound >= v.
  size_t i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  Shard& sh = shards_[SlotIndex() % kShards];
  sh.counts[i].fetch_add(1, std::memory_order_relaxed);
  sh.sum.fetch_add(v, std::memory_order_relaxed);
}

// Turns per-bucket counts into running totals across the shards: 3, 4 and 2 for bounds {1, 2} give
// cumulative {3, 7} and count 9. The sum is read separately, so it can differ from the count by
// observations still in progress.
void Histogram::Snapshot(std::vector<uint64_t>& cumulative, uint64_t& count, double& sum) const {
  cumulative.assign(bounds_.size(), 0);
  uint64_t run = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    for (const auto& sh : shards_) run += sh.counts[i].load(std::memory_order_relaxed);
    cumulative[i] = run;
  }
  // The count is the sum of the buckets, so the +Inf bucket always equals it.
  count = run;
  sum = 0;
  for (const auto& sh : shards_) {
    count += sh.counts[bounds_.size()].load(std::memory_order_relaxed);
    sum += sh.sum.load(std::memory_order_relaxed);
  }
}

// Splits maxAge into equal steps, one per stream: 600 s over 5 streams gives 120 s. The 1 ms
// minimum keeps width_ above zero, without which the loop in RotateLocked would not end.
// headExpires_ reads clock_ and width_, so both must be declared before it in the class.
Summary::Summary(std::map<double, double> objectives, std::chrono::seconds maxAge, int ageBuckets, size_t bufCap,
                 cx_common::ClockPtr clock)
    : objectives_(std::move(objectives)),
      clock_(cx_common::OrSystemClock(std::move(clock))),
      width_(std::max<cx_common::Duration>(
          std::chrono::duration_cast<cx_common::Duration>(maxAge) / std::max(ageBuckets, 1), std::chrono::milliseconds(1))),
      headExpires_(clock_->Now() + width_) {
  streams_.reserve(static_cast<size_t>(std::max(ageBuckets, 1)));
  for (int i = 0; i < std::max(ageBuckets, 1); ++i) streams_.emplace_back(objectives_, std::max<size_t>(bufCap, 1));
}

// The caller must hold mu_. Resets the head for each step that has passed and moves on to the next
// oldest stream. With 5 streams, a 10 s width and expiry at 100, a call at 125 resets three and
// sets expiry to 130; a call at 150 takes the shortcut and resets all five.
void Summary::RotateLocked(cx_common::TimePoint now) {
  if (now - headExpires_ >= width_ * static_cast<int64_t>(streams_.size())) {
    // Idle for longer than the whole window: everything has aged out.
    for (auto& s : streams_) s.Reset();
    headExpires_ = now + width_;
    return;
  }
  while (now >= headExpires_) {
    streams_[head_].Reset();
    head_ = (head_ + 1) % streams_.size();
    headExpires_ += width_;
  }
}

void Summary::Observe(double v) {
  std::lock_guard lock(mu_);
  RotateLocked(clock_->Now());
  ++count_;
  sum_ += v;
  // Every stream gets every value; they differ only in when they were last reset. The head has
  // gone longest without a reset, so it covers nearly the whole window.
  for (auto& s : streams_) s.Insert(v);
}

void Summary::Snapshot(std::vector<std::pair<double, double>>& quantiles, uint64_t& count, double& sum) {
  std::lock_guard lock(mu_);
  RotateLocked(clock_->Now());
  // Count and sum run over the summary's whole life and are not touched by rotation, whereas the
  // quantiles cover only the recent window.
  count = count_;
  sum = sum_;
  TargetedQuantiles& head = streams_[head_];
  quantiles.clear();
  for (const auto& [q, err] : objectives_) {
    // With no recent values a quantile is undefined, so it is reported as NaN rather than a
    // misleading zero.
    quantiles.emplace_back(q, head.Count() == 0 ? std::numeric_limits<double>::quiet_NaN() : head.Query(q));
  }
}

// ---- vectors ----------------------------------------------------------------------------------

template <typename T>
cx_common::Result<std::shared_ptr<T>> MetricVec<T>::WithLabelValues(const std::vector<std::string>& values) {
  if (values.size() != labels_.size()) {
    return cx_common::Fail("inconsistent label cardinality: expected " + std::to_string(labels_.size()) +
                           " label values but got " + std::to_string(values.size()));
  }
  std::string key;
  for (const auto& v : values) key.append(v).push_back(kSep);
  if (auto c = children_.Load(key)) return (*c)->metric;
  auto [child, loaded] = children_.LoadOrCompute(key, [&] {
    auto c = std::make_shared<Child>();
    c->values = values;
    c->metric = make_();
    return c;
  });
  return child->metric;
}

template <typename T>
cx_common::Result<std::shared_ptr<T>> MetricVec<T>::With(const std::map<std::string, std::string>& labels) {
  if (labels.size() != labels_.size()) {
    return cx_common::Fail("inconsistent label cardinality: expected " + std::to_string(labels_.size()) +
                           " label values but got " + std::to_string(labels.size()));
  }
  std::vector<std::string> values;
  values.reserve(labels_.size());
  for (const auto& name : labels_) {
    auto it = labels.find(name);
    if (it == labels.end()) return cx_common::Fail("label name \"" + name + "\" missing in label map");
    values.push_back(it->second);
  }
  return WithLabelValues(values);
}

template <typename T>
void MetricVec<T>::Collect(std::vector<Family>& out) const {
  std::vector<std::shared_ptr<Child>> kids;
  children_.Range([&](const std::string&, const std::shared_ptr<Child>& c) {
    kids.push_back(c);
    return true;
  });
  // A vec without children adds no family, so it leaves no trace in the output.
  if (kids.empty()) return;
  // Sorting by label values keeps the output order stable between scrapes.
  std::sort(kids.begin(), kids.end(), [](const auto& a, const auto& b) { return a->values < b->values; });
  Family f{fqName_, help_, type_, {}};
  for (const auto& k : kids) {
    std::vector<std::pair<std::string, std::string>> base;
    for (size_t i = 0; i < labels_.size(); ++i) base.emplace_back(labels_[i], k->values[i]);
    if constexpr (std::is_same_v<T, Counter> || std::is_same_v<T, Gauge>) {
      f.samples.push_back(Sample{"", base, k->metric->Value()});
    } else if constexpr (std::is_same_v<T, Histogram>) {
      std::vector<uint64_t> cum;
      uint64_t count;
      double sum;
      k->metric->Snapshot(cum, count, sum);
      const auto& bounds = k->metric->UpperBounds();
      for (size_t i = 0; i < bounds.size(); ++i) {
        auto l = base;
        l.emplace_back("le", FormatValue(bounds[i]));
        f.samples.push_back(Sample{"_bucket", std::move(l), static_cast<double>(cum[i])});
      }
      // The overflow slot has no entry in cum, so the +Inf bucket is written from count.
      auto inf = base;
      inf.emplace_back("le", "+Inf");
      f.samples.push_back(Sample{"_bucket", std::move(inf), static_cast<double>(count)});
      f.samples.push_back(Sample{"_sum", base, sum});
      f.samples.push_back(Sample{"_count", base, static_cast<double>(count)});
    } else {
      std::vector<std::pair<double, double>> qs;
      uint64_t count;
      double sum;
      k->metric->Snapshot(qs, count, sum);
      for (const auto& [q, v] : qs) {
        auto l = base;
        l.emplace_back("quantile", FormatValue(q));
        f.samples.push_back(Sample{"", std::move(l), v});
      }
      f.samples.push_back(Sample{"_sum", base, sum});
      f.samples.push_back(Sample{"_count", base, static_cast<double>(count)});
    }
  }
  out.push_back(std::move(f));
}

// The member templates are defined here, so other source files can link only against these four.
// Another metric type needs a line here and its own branch in Collect, or it would fall into the
// summary branch.
template class MetricVec<Counter>;
template class MetricVec<Gauge>;
template class MetricVec<Histogram>;
template class MetricVec<Summary>;

// Skips empty parts so no stray underscore appears: "app", "" and "requests" give "app_requests".
// If all are empty the result is empty, which CheckNames rejects.
std::string BuildFqName(const Opts& opts) {
  std::string fq;
  for (const std::string* part : {&opts.ns, &opts.subsystem, &opts.name}) {
    if (part->empty()) continue;
    if (!fq.empty()) fq += "_";
    fq += *part;
  }
  return fq;
}

cx_common::Result<std::shared_ptr<CounterVec>> NewCounterVec(const Opts& opts) {
  std::string fq = BuildFqName(opts);
  if (auto st = CheckNames(fq, opts.labelNames); !st) return cx_common::Fail(st.error());
  return std::make_shared<CounterVec>(fq, opts.help, MetricType::Counter, opts.labelNames,
                                      [] { return std::make_shared<Counter>(); });
}

cx_common::Result<std::shared_ptr<GaugeVec>> NewGaugeVec(const Opts& opts) {
  std::string fq = BuildFqName(opts);
  if (auto st = CheckNames(fq, opts.labelNames); !st) return cx_common::Fail(st.error());
  return std::make_shared<GaugeVec>(fq, opts.help, MetricType::Gauge, opts.labelNames,
                                    [] { return std::make_shared<Gauge>(); });
}

cx_common::Result<std::shared_ptr<HistogramVec>> NewHistogramVec(const Opts& opts, std::vector<double> bounds) {
  std::string fq = BuildFqName(opts);
  if (auto st = CheckNames(fq, opts.labelNames); !st) return cx_common::Fail(st.error());
  // Collect appends its own "le" label to each bucket, so a user label of that name would appear
  // twice.
  if (std::find(opts.labelNames.begin(), opts.labelNames.end(), "le") != opts.labelNames.end()) {
    return cx_common::Fail("\"le\" is not allowed as label name in histograms");
  }
  if (bounds.empty()) bounds.assign(kDefaultBuckets.begin(), kDefaultBuckets.end());
  if (!bounds.empty() && std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();  // +Inf is implied
  for (size_t i = 0; i < bounds.size(); ++i) {
    // Observe's binary search needs strictly rising bounds, so {1, 2, 2} is refused. The negated
    // comparison also catches NaN; the isnan test is needed for the first bound, which has no
    // predecessor.
    if (std::isnan(bounds[i]) || (i > 0 && !(bounds[i] > bounds[i - 1]))) {
      return cx_common::Fail("histogram buckets must be in increasing order");
    }
  }
  // The factory outlives this call, so it captures bounds by value.
  return std::make_shared<HistogramVec>(fq, opts.help, MetricType::Histogram, opts.labelNames,
                                        [bounds] { return std::make_shared<Histogram>(bounds); });
}

cx_common::Result<std::shared_ptr<SummaryVec>> NewSummaryVec(const Opts& opts, std::map<double, double> objectives) {
  std::string fq = BuildFqName(opts);
  if (auto st = CheckNames(fq, opts.labelNames); !st) return cx_common::Fail(st.error());
  if (std::find(opts.labelNames.begin(), opts.labelNames.end(), "quantile") != opts.labelNames.end()) {
    return cx_common::Fail("\"quantile\" is not allowed as label name in summaries");
  }
  for (const auto& [q, err] : objectives) {
    // Written as a negation so that a NaN quantile is refused too.
    if (!(q >= 0 && q <= 1)) return cx_common::Fail("illegal objective quantile " + FormatValue(q));
  }
  return std::make_shared<SummaryVec>(fq, opts.help, MetricType::Summary, opts.labelNames, [objectives] {
    return std::make_shared<Summary>(objectives, kDefaultMaxAge, kDefaultAgeBuckets, kDefaultBufCap);
  });
}

// ---- registry and exposition ------------------------------------------------------------------

cx_common::Status Registry::Register(std::shared_ptr<Collector> c) {
  if (!c) return cx_common::Fail("collector is nil");
  std::vector<std::string> names = c->FamilyNames();
  std::lock_guard lock(mu_);
  // All names are checked before any is inserted, so a refused collector leaves the registry
  // unchanged.
  for (const auto& n : names) {
    if (names_.contains(n)) return cx_common::Fail("duplicate metrics collector registration attempted");
  }
  names_.insert(names.begin(), names.end());
  collectors_.push_back(std::move(c));
  return cx_common::Ok();
}

std::string Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> cs;
  {
    std::lock_guard lock(mu_);
    cs = collectors_;
  }
  // Collect without the registry's lock: a scrape never holds up registrations.
  std::vector<Family> families;
  for (const auto& c : cs) c->Collect(families);
  std::sort(families.begin(), families.end(), [](const Family& a, const Family& b) { return a.name < b.name; });
  std::string out;
  WriteText(families, out);
  return out;
}

Registry& DefaultRegistry() {
  // Allocated once and never deleted, so it stays usable while other static objects are destroyed
  // at exit.
  static Registry* r = new Registry();
  return *r;
}

std::string FormatFloat(double v, int expLimit) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest digits that read back as v, then the exponent form only outside
  // [1e-4, 10^expLimit), with at least two exponent digits ("1e+06").
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= expLimit) {
    std::string mant = sci.substr(0, e);
    std::string digits = std::to_string(exp < 0 ? -exp : exp);
    if (digits.size() < 2) digits.insert(0, "0");
    return mant + "e" + (exp < 0 ? "-" : "+") + digits;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string FormatValue(double v) { return FormatFloat(v, 6); }

// A family's samples follow its HELP and TYPE lines as one block. The suffix joins the family
// name, as in latency_bucket{le="0.5"} 3, while the header lines carry the bare name.
void WriteText(const std::vector<Family>& families, std::string& out) {
  for (const auto& f : families) {
    if (f.samples.empty()) continue;
    out += "# HELP " + f.name + " ";
    EscapeInto(out, f.help, false);
    out += "\n# TYPE " + f.name + " " + TypeName(f.type) + "\n";
    for (const auto& s : f.samples) {
      out += f.name;
      out += s.suffix;
      if (!s.labels.empty()) {
        out += "{";
        for (size_t i = 0; i < s.labels.size(); ++i) {
          if (i) out += ",";
          out += s.labels[i].first + "=\"";
          EscapeInto(out, s.labels[i].second, true);
          out += "\"";
        }
        out += "}";
      }
      out += " " + FormatValue(s.value) + "\n";
    }
  }
}

}  // namespace cx_prom

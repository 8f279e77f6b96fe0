#include "framework/cx_prom/quantile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "framework/cx_common/clock.h"
#include "framework/cx_prom/client.h"
#include "framework/cx_prom/cx_prom.h"

using namespace std::chrono_literals;

namespace {

// Whether `estimate` can stand at a rank within (q ± eps)·n of `sorted`: the ranks of equal
// values form a range, and one of them has to fall inside the allowed band.
::testing::AssertionResult WithinRankError(const std::vector<double>& sorted, double q, double eps, double estimate) {
  const double n = static_cast<double>(sorted.size());
  const double lo = static_cast<double>(std::lower_bound(sorted.begin(), sorted.end(), estimate) - sorted.begin()) + 1;
  const double hi = static_cast<double>(std::upper_bound(sorted.begin(), sorted.end(), estimate) - sorted.begin());
  if (hi >= lo && hi >= (q - eps) * n && lo <= (q + eps) * n) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "q " << q << ": estimate " << estimate << " has ranks [" << lo << ", " << hi
                                       << "] of " << n << ", allowed [" << (q - eps) * n << ", " << (q + eps) * n << "]";
}

struct Shape {
  const char* name;
  std::function<std::vector<double>(size_t n, std::mt19937_64& rng)> make;
};

const Shape kShapes[] = {
    {"uniform shuffled",
     [](size_t n, std::mt19937_64& rng) {
       std::uniform_real_distribution<double> d(0, 1000);
       std::vector<double> v(n);
       for (auto& x : v) x = d(rng);
       return v;
     }},
    {"ascending", [](size_t n, std::mt19937_64&) {
       std::vector<double> v(n);
       for (size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i);
       return v;
     }},
    {"descending", [](size_t n, std::mt19937_64&) {
       std::vector<double> v(n);
       for (size_t i = 0; i < n; ++i) v[i] = static_cast<double>(n - i);
       return v;
     }},
    {"heavy tail (latencies)", [](size_t n, std::mt19937_64& rng) {
       std::lognormal_distribution<double> d(1.0, 1.5);
       std::vector<double> v(n);
       for (auto& x : v) x = d(rng);
       return v;
     }},
    {"few distinct values", [](size_t n, std::mt19937_64& rng) {
       std::uniform_int_distribution<int> d(0, 9);
       std::vector<double> v(n);
       for (auto& x : v) x = d(rng);
       return v;
     }},
    {"sawtooth", [](size_t n, std::mt19937_64&) {
       std::vector<double> v(n);
       for (size_t i = 0; i < n; ++i) v[i] = static_cast<double>((i * 7919) % 1000);
       return v;
     }},
};

}  // namespace

// Measured through the summary the metrics helpers hand out, with the default objectives, over
// the exact ranks of the same data.
TEST(SummaryQuantilesTest, ErrorWithinTargetsAgainstExactRanks) {
  const auto& objectives = cx_prom::CxSummaryObjectives();
  for (size_t n : {size_t{10'000}, size_t{1'000'000}}) {
    for (const auto& shape : kShapes) {
      SCOPED_TRACE(std::string(shape.name) + ", n = " + std::to_string(n));
      std::mt19937_64 rng(n * 31 + 7);
      std::vector<double> data = shape.make(n, rng);
      cx_prom::Summary summary(objectives, cx_prom::kDefaultMaxAge, cx_prom::kDefaultAgeBuckets, cx_prom::kDefaultBufCap);
      double total = 0;
      for (double v : data) {
        summary.Observe(v);
        total += v;
      }
      std::vector<std::pair<double, double>> qs;
      uint64_t count = 0;
      double sum = 0;
      summary.Snapshot(qs, count, sum);
      EXPECT_EQ(count, n);
      EXPECT_DOUBLE_EQ(sum, total);
      std::sort(data.begin(), data.end());
      ASSERT_EQ(qs.size(), objectives.size());
      for (const auto& [q, estimate] : qs) EXPECT_TRUE(WithinRankError(data, q, objectives.at(q), estimate));
    }
  }
}

TEST(TargetedQuantilesTest, KeepsFewValuesAndMeetsEachTarget) {
  // Targets of very different strictness in one stream, each judged by its own error.
  const std::map<double, double> targets = {{0.01, 0.001}, {0.25, 0.02}, {0.5, 0.05}, {0.9, 0.01}, {0.999, 0.0001}};
  cx_prom::TargetedQuantiles stream(targets);
  std::mt19937_64 rng(42);
  std::exponential_distribution<double> d(0.5);
  std::vector<double> data(1'000'000);
  for (auto& x : data) {
    x = d(rng);
    stream.Insert(x);
  }
  EXPECT_EQ(stream.Count(), data.size());
  // A summary that kept every value (or a fixed sample) would not be this estimator.
  EXPECT_LT(stream.Size(), 20'000u);
  EXPECT_GT(stream.Size(), 10u);
  std::sort(data.begin(), data.end());
  for (const auto& [q, eps] : targets) EXPECT_TRUE(WithinRankError(data, q, eps, stream.Query(q)));
  // The extremes of the stream are kept exactly.
  EXPECT_EQ(stream.Query(1), data.back());
  EXPECT_EQ(stream.Query(0), data.front());
  stream.Reset();
  EXPECT_EQ(stream.Count(), 0u);
  EXPECT_EQ(stream.Query(0.5), 0);
}

TEST(TargetedQuantilesTest, SmallSamplesAreExact) {
  cx_prom::TargetedQuantiles stream({{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}});
  for (int i = 100; i >= 1; --i) stream.Insert(i);
  EXPECT_EQ(stream.Query(0.5), 50);
  EXPECT_EQ(stream.Query(0.9), 90);
  EXPECT_EQ(stream.Query(0.99), 99);
  EXPECT_EQ(stream.Query(0), 1);
  EXPECT_EQ(stream.Query(1), 100);
  stream.Insert(std::nan(""));  // no rank: ignored
  EXPECT_EQ(stream.Count(), 100u);
}

TEST(SummaryQuantilesTest, OldObservationsAgeOutOfTheQuantiles) {
  auto clock = std::make_shared<cx_common::FakeClock>();
  // Five buckets of 2 s over 10 s.
  cx_prom::Summary summary({{0.5, 0.05}}, 10s, 5, 500, clock);
  std::vector<std::pair<double, double>> qs;
  uint64_t count = 0;
  double sum = 0;
  summary.Snapshot(qs, count, sum);
  ASSERT_EQ(qs.size(), 1u);
  EXPECT_TRUE(std::isnan(qs[0].second));

  for (int i = 0; i < 1400; ++i) summary.Observe(1);
  clock->Advance(5s);
  for (int i = 0; i < 600; ++i) summary.Observe(1000);
  summary.Snapshot(qs, count, sum);
  EXPECT_EQ(qs[0].second, 1);  // both batches in the window: the older, larger one holds the median
  EXPECT_EQ(count, 2000u);

  clock->Advance(6s);  // 11 s after the first batch, 6 s after the second
  summary.Snapshot(qs, count, sum);
  EXPECT_EQ(qs[0].second, 1000);
  EXPECT_EQ(count, 2000u);  // count and sum never age
  EXPECT_EQ(sum, 1400.0 + 600.0 * 1000);

  clock->Advance(20s);  // idle past the whole window
  summary.Snapshot(qs, count, sum);
  EXPECT_TRUE(std::isnan(qs[0].second));
  summary.Observe(7);
  summary.Snapshot(qs, count, sum);
  EXPECT_EQ(qs[0].second, 7);
}

/*
 * Checks the lister's metrics through the text that the default registry exposes, not through the
 * metric objects, so names, label order and label values are checked too. The registry is shared
 * by the tests and not reset between them, so each test uses series of its own to get exact
 * counts.
 */
#include "lister/pkg/metrics/metrics.h"

#include <gtest/gtest.h>

#include "framework/cx_prom/cx_prom.h"

namespace {

// The value of one exposed line, or -1 when the scrape lacks it.
double Scraped(const std::string& line) {
  std::string text = cx_prom::DefaultRegistry().Gather();
  size_t at = text.find(line + " ");
  // A match must start a line, or the tail of a longer name would count; only the first occurrence
  // is looked at. -1 can mean "missing" because no value checked here is negative.
  if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) return -1;
  return std::stod(text.substr(at + line.size() + 1));
}

class ListerMetricsTest : public ::testing::Test {
 protected:
  // Once for the suite, since the registry outlives the single tests.
  static void SetUpTestSuite() { lister::metrics::RegisterListerMetrics(); }
};

}  // namespace

TEST_F(ListerMetricsTest, FailedCallIsObservedOnceAndCountedOnce) {
  auto st = lister::metrics::TimedCall("ReportTaskState", "job-9", true, [] { return cx_common::Fail("refused"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "refused");
  const std::string labels = R"({model="lister",action="ReportTaskState",Id="job-9",Code=""})";
  EXPECT_EQ(Scraped("cx_service_rpc_performance_histogram_count" + labels), 1);
  EXPECT_EQ(Scraped("cx_service_task_error_count" + labels), 1);

  // A progress report's failure is timed but not counted.
  ASSERT_FALSE(lister::metrics::TimedCall("ReportJobProgress", "job-9", false, [] { return cx_common::Fail("x"); }));
  const std::string progress = R"({model="lister",action="ReportJobProgress",Id="job-9",Code=""})";
  EXPECT_EQ(Scraped("cx_service_rpc_performance_histogram_count" + progress), 1);
  // -1 and not 0: a series that was never updated has no line at all.
  EXPECT_EQ(Scraped("cx_service_task_error_count" + progress), -1);
}

TEST_F(ListerMetricsTest, DurationsInWholeMicroseconds) {
  lister::metrics::ObserveCall("GetTasks", "all", std::chrono::nanoseconds(2'500'999));
  const std::string labels = R"({model="lister",action="GetTasks",Id="all",Code=""})";
  // The last 999 ns are cut, not rounded.
  EXPECT_EQ(Scraped("cx_service_rpc_performance_histogram_sum" + labels), 2500);
  // All four bounds lie below a microsecond, so a real call lands in +Inf only.
  EXPECT_EQ(Scraped(R"(cx_service_rpc_performance_histogram_bucket{model="lister",action="GetTasks",Id="all",Code="",le="0.999"})"), 0);
}

TEST_F(ListerMetricsTest, GaugeAndExceptionCounter) {
  lister::metrics::SetRunningJobs(2);
  EXPECT_EQ(Scraped(R"(cx_service_task_run_gauge{model="lister",action="GetState",Id="All",Code=""})"), 2);
  lister::metrics::CountExceptionTask("job-3", 0);
  EXPECT_EQ(Scraped(R"(cx_service_exception_task_count{model="lister",action="GetState",Id="job-3",Code="0"})"), 1);
  // Registered, never updated: no samples to export.
  EXPECT_EQ(cx_prom::DefaultRegistry().Gather().find("cx_service_task_qps"), std::string::npos);
}

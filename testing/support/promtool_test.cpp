#include "testing/support/promtool.h"

#include <gtest/gtest.h>

namespace testing_support {
namespace {

TEST(Promtool, AcceptsAnExpositionAndRefusesAMalformedOne) {
  EXPECT_TRUE(PromtoolAccepts("# HELP jobs_total Jobs.\n# TYPE jobs_total counter\njobs_total{JobId=\"a\"} 3\n"));
  auto bad = PromtoolAccepts("# TYPE jobs_total counter\njobs_total{JobId=\"a\" 3\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("exit code 1"), std::string::npos) << bad.error().Text();
}

}  // namespace
}  // namespace testing_support

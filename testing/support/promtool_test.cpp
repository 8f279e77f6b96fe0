/*
 * Runs promtool itself on a good and a broken exposition, then checks the sample lookup on fixed
 * text. The first test fails where promtool cannot be started.
 */
#include "testing/support/promtool.h"

#include <gtest/gtest.h>

namespace testing_support {
namespace {

TEST(Promtool, AcceptsAnExpositionAndRefusesAMalformedOne) {
  EXPECT_TRUE(PromtoolAccepts("# HELP jobs_total Jobs.\n# TYPE jobs_total counter\njobs_total{JobId=\"a\"} 3\n"));
  // The label set lacks its closing brace, a parse failure rather than a style remark.
  auto bad = PromtoolAccepts("# TYPE jobs_total counter\njobs_total{JobId=\"a\" 3\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("exit code 1"), std::string::npos) << bad.error().Text();
}

TEST(Promtool, SampleValuesByFamilyAndLabels) {
  const std::string text =
      "cx_service_JobUploadSize{JobId=\"a\"} 2.10793e+06\n"
      "JobUploadTimes{JobId=\"a\"} 5\n"
      "OtherJobUploadTimes{JobId=\"b\"} 7\n";
  // Covers both the namespace prefix and the exponent form: 2.10793e+06 reads as 2107930.
  EXPECT_EQ(SampleValue(text, "JobUploadSize", "JobId=\"a\""), 2107930.0);
  EXPECT_EQ(SampleValue(text, "JobUploadTimes", "JobId=\"a\""), 5.0);
  EXPECT_EQ(SampleValue(text, "JobUploadTimes", "JobId=\"b\""), std::nullopt) << "a longer family's sample";
  EXPECT_EQ(SampleValue(text, "JobUploadSize", "JobId=\"b\""), std::nullopt);
}

}  // namespace
}  // namespace testing_support

/*
 * Checks that setting the loggers' level reaches the older version's loggers and leaves the
 * current version's alone, and that a refused level changes nothing. The level is shared by the
 * whole process: the first test expects the default when it starts, so it has to run before
 * anything else sets a level, while the second sets its own starting level first.
 */
#include "vestrel/api/consumer.h"

#include <gtest/gtest.h>

#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/collected_error.h"

namespace vestrel::api {
namespace {

using log::LoggerKind;

// Stops at the first enabled logger, so false proves the whole set silent at that level, while
// true vouches for one logger only.
bool AnyEnabled(model::Version v, int level) {
  for (int k = 0; k < log::MaxLogger; ++k)
    if (log::Loggers(v).GetLogger(static_cast<LoggerKind>(k))->IsLevelEnabled(level)) return true;
  return false;
}

TEST(SetLoggersLevel, SwitchesTheOlderVersionsLoggersOnly) {
  EXPECT_EQ(LoggersLevel(), log::InfoLog) << "the loggers start at the default level";
  ASSERT_TRUE(SetLoggersLevel(kLoggerLevelOff).has_value());
  EXPECT_EQ(LoggersLevel(), kLoggerLevelOff);
  EXPECT_FALSE(AnyEnabled(model::Version::kOlder, log::FatalLog)) << "every older-version logger is silent";
  EXPECT_TRUE(AnyEnabled(model::Version::kCurrent, log::InfoLog)) << "the current version keeps its level";

  ASSERT_TRUE(SetLoggersLevel(log::DebugLog).has_value());
  EXPECT_TRUE(log::Loggers(model::Version::kOlder).GetNetworkLogger()->IsLevelEnabled(log::DebugLog));
  EXPECT_FALSE(log::Loggers(model::Version::kCurrent).GetNetworkLogger()->IsLevelEnabled(log::DebugLog));
}

TEST(SetLoggersLevel, RefusalIsCollectedInTheOlderOrder) {
  ASSERT_TRUE(SetLoggersLevel(log::WarnLog).has_value());
  // The accepted range ends at 6, so 7 is refused by each of the five loggers, and their refusals
  // are gathered instead of ending at the first.
  cx_common::Status st = SetLoggersLevel(7);
  ASSERT_FALSE(st.has_value());
  const model::CollectedError* errs = model::CollectedError::Of(st.error());
  ASSERT_NE(errs, nullptr);
  ASSERT_EQ(errs->Size(), 5u);
  // The order is part of the check: statReport comes first here, whereas ConfigLoggers begins with
  // base.
  const char* prefixes[] = {"fail to set statReport loglevel ", "fail to set base loglevel ",
                            "fail to set detect loglevel ", "fail to set stat loglevel ",
                            "fail to set network logLevel "};
  const std::string refusal =
      "vestrel-cpp version: 0.10.3, Vestrel-1002(ErrCodeAPIInvalidConfig): fail to verify log level, cause: logLevel "
      "must be in [0, 6], now is 7";
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(errs->Errors()[i].Text(), prefixes[i] + refusal);
  EXPECT_EQ(LoggersLevel(), log::WarnLog) << "a refused level is not recorded";
  EXPECT_TRUE(AnyEnabled(model::Version::kOlder, log::WarnLog));
  EXPECT_FALSE(AnyEnabled(model::Version::kOlder, log::InfoLog)) << "the old level is kept";
}

}  // namespace
}  // namespace vestrel::api

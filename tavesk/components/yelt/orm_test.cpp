// The package's state: switches and defaults, the driver table, the query log's lines, and the
// error values, compared by identity also under a wrapping cause.
#include "tavesk/components/yelt/orm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/sqldb/sqldb.h"
#include "testing/support/local_zone.h"

namespace tavesk::components::yelt {
namespace {

// Pins the start values, the format of log lines and the identity of the error values. One log
// test swaps the global DebugLog for a logger with a fake clock and a capturing writer, the other
// captures standard output from the default one, and their fixture restores the global. The error
// tests match each value against copies, wrapped causes and the other values, then check what
// Panic carries.
TEST(OrmState, SwitchesAndDrivers) {
  EXPECT_FALSE(Debug);
  EXPECT_EQ(DefaultRowsLimit, 1000);
  EXPECT_EQ(DefaultRelsDepth, 2);
  EXPECT_EQ(DefaultTimeLoc.Name(), "Local");
  const std::map<std::string, DriverType, std::less<>> want = {
      {"mysql", DRMySQL}, {"sqlite3", DRSqlite},    {"oracle", DROracle}, {"oci8", DROracle},
      {"ora", DROracle},  {"postgres", DRPostgres}, {"tidb", DRTiDB}};
  EXPECT_EQ(drivers, want);
  EXPECT_EQ(static_cast<int>(DRMySQL), 1);
  EXPECT_EQ(static_cast<int>(DRSqlite), 2);
  EXPECT_EQ(static_cast<int>(DROracle), 3);
  EXPECT_EQ(static_cast<int>(DRPostgres), 4);
  EXPECT_EQ(static_cast<int>(DRTiDB), 5);
}

// Puts the process's DebugLog back when the test ends.
class DebugLogTest : public ::testing::Test {
 protected:
  // The replacement logger's writer refers to a vector local to the test, so leaving it installed
  // would let a later log line write to a destroyed object.
  void TearDown() override { DebugLog = saved_; }

 private:
  // Copied while the fixture is constructed, before the test body can replace the logger, and
  // keeps the original alive meanwhile.
  Log saved_ = DebugLog;
};

TEST_F(DebugLogTest, LineInTheLocalZone) {
  testing_support::LocalZone zone;
  // Shanghai is eight hours ahead of UTC, so the clock's 06:07:09 must come out as 14:07:09.
  zone.Use("Asia/Shanghai");
  // 2024-03-05 06:07:09 UTC.
  auto clock = std::make_shared<cx_common::FakeClock>(cx_common::WallTime(std::chrono::seconds(1709618829)));
  std::vector<std::string> lines;
  DebugLog.Logger =
      std::make_shared<const LineLogger>("[ORM]", [&](std::string_view l) { lines.emplace_back(l); }, clock);
  DebugLog.Logger->Println("hello");
  // A line end of the message's own is not doubled.
  DebugLog.Logger->Println("second\n");
  // Stops the test on a wrong count, since the indexing below could otherwise read past the end.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[ORM]2024/03/05 14:07:09 hello\n");
  EXPECT_EQ(lines[1], "[ORM]2024/03/05 14:07:09 second\n");
}

TEST_F(DebugLogTest, DefaultWritesToStandardOutput) {
  ::testing::internal::CaptureStdout();
  DebugLog.Logger->Println("to stdout");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The default logger runs on the system clock, so only the shape can be checked; regex_match
  // must cover the whole output, which rules out a second line.
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[ORM\]\d{4}/\d\d/\d\d \d\d:\d\d:\d\d to stdout\n)"))) << out;
}

TEST(ErrorValues, TextsAndIdentity) {
  const struct {
    // A reference, not a copy, because the inner loop compares addresses to skip matching a value
    // with itself.
    const cx_common::Error& err;
    const char* text;
  } values[] = {
      {ErrMissPK, "missed pk value"},
      {ErrTxHasBegan, "<Ormer.Begin> transaction already begin"},
      {ErrTxDone, "<Ormer.Commit/Rollback> transaction not begin"},
      {ErrMultiRows, "<QuerySeter> return multi rows"},
      {ErrNoRows, "<QuerySeter> no row found"},
      {ErrStmtClosed, "<QuerySeter> stmt already closed"},
      {ErrArgs, "<Ormer> args error may be empty"},
      {ErrNotImplement, "have not implement"},
  };
  for (const auto& a : values) {
    SCOPED_TRACE(a.text);
    EXPECT_EQ(a.err.Text(), a.text);
    const cx_common::Error copy = a.err;
    EXPECT_TRUE(Is(copy, a.err));
    EXPECT_TRUE(Is(cx_common::Error::Wrap("reading job 7", copy), a.err));
    EXPECT_TRUE(Is(cx_common::Error::Wrap("outer", cx_common::Error::Wrap("inner", copy)), a.err));
    // The same text made anew is another error.
    EXPECT_FALSE(Is(cx_common::Error(a.err.Kind(), a.text), a.err));
    for (const auto& b : values) {
      if (&a.err != &b.err) EXPECT_FALSE(Is(a.err, b.err)) << b.text;
    }
  }
  // The access layer's no-row error is its own, not the ORM's.
  EXPECT_FALSE(Is(sqldb::ErrNoRows(), ErrNoRows));
  // Only error values are targets.
  EXPECT_FALSE(Is(ErrNoRows, cx_common::Error("<QuerySeter> no row found")));
  EXPECT_TRUE(ErrNoRows.Is(cx_common::ErrorKind::kNotFound));
}

TEST(ErrorValues, PanicCarriesTheError) {
  const Panic p(ErrNotImplement);
  EXPECT_STREQ(p.what(), "have not implement");
  // Construction from an error keeps its identity, whereas construction from text, as below, gives
  // an error that does not match.
  EXPECT_TRUE(Is(p.Error(), ErrNotImplement));
  const Panic m("<Ormer> table name: `x` not exists");
  EXPECT_STREQ(m.what(), "<Ormer> table name: `x` not exists");
  EXPECT_FALSE(Is(m.Error(), ErrNotImplement));
}

}  // namespace
}  // namespace tavesk::components::yelt

// The dialect seam: one object per driver type, a dialect's replacement reached from the generic
// engine through `ins`, and the engine's generic hooks.
#include "tavesk/components/yelt/db.h"

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "tavesk/components/yelt/dialects.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/orm.h"

namespace tavesk::components::yelt {
namespace {

// The engine with nothing replaced.
class genericDialect : public dbBase {};

// A dialect that replaces only the quote.
class quoteDialect : public dbBase {
 public:
  std::string TableQuote() const override { return "\""; }
};

TEST(DialectSeam, OneObjectPerDriverType) {
  ASSERT_EQ(dbBasers.size(), 5u);
  std::set<const dbBaser*> objects;
  for (const auto& [type, d] : dbBasers) {
    ASSERT_NE(d, nullptr) << type;
    objects.insert(d);
  }
  EXPECT_EQ(objects.size(), 5u);
  EXPECT_NE(dynamic_cast<const dbBaseMysql*>(dbBasers.at(DRMySQL)), nullptr);
  EXPECT_NE(dynamic_cast<const dbBaseSqlite*>(dbBasers.at(DRSqlite)), nullptr);
  EXPECT_NE(dynamic_cast<const dbBaseOracle*>(dbBasers.at(DROracle)), nullptr);
  EXPECT_NE(dynamic_cast<const dbBasePostgres*>(dbBasers.at(DRPostgres)), nullptr);
  EXPECT_NE(dynamic_cast<const dbBaseTidb*>(dbBasers.at(DRTiDB)), nullptr);
  // The same object every time: aliases of one type share it.
  EXPECT_EQ(dbBasers.at(DRMySQL), dbBasers.find(DRMySQL)->second);
}

TEST(DialectSeam, ReplacementReachedThroughIns) {
  const quoteDialect q;
  const genericDialect g;
  // The generic helper asks the dialect it is part of for the quote.
  EXPECT_EQ(q.quoted("user"), "\"user\"");
  EXPECT_EQ(g.quoted("user"), "`user`");
  // Reached as the interface as well, and everything else stays generic.
  const dbBaser& asBaser = q;
  EXPECT_EQ(asBaser.TableQuote(), "\"");
  EXPECT_EQ(asBaser.MaxLimit(), g.MaxLimit());
}

TEST(DialectSeam, GenericHooks) {
  const genericDialect g;
  EXPECT_EQ(g.TableQuote(), "`");
  EXPECT_EQ(g.DbTypes(), nullptr);
  EXPECT_EQ(g.MaxLimit(), 18446744073709551615ULL);
  EXPECT_TRUE(g.SupportUpdateJoin());

  std::string query = "SELECT a FROM t WHERE a = ? AND b = ?";
  g.ReplaceMarks(query);
  EXPECT_EQ(query, "SELECT a FROM t WHERE a = ? AND b = ?");
  EXPECT_FALSE(g.HasReturningID(nullptr, query));
  EXPECT_EQ(query, "SELECT a FROM t WHERE a = ? AND b = ?");
  std::string left = "T0.`name`";
  g.GenerateOperatorLeftCol(nullptr, "icontains", left);
  EXPECT_EQ(left, "T0.`name`");

  EXPECT_TRUE(g.setval(nullptr, nullptr, std::vector<std::string>{"id"}));
  std::any container;
  auto n = g.RowsTo(nullptr, nullptr, nullptr, nullptr, container, "k", "v", sqldb::TimeZone::UTC());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);

  auto shanghai = sqldb::TimeZone::Load("Asia/Shanghai");
  ASSERT_TRUE(shanghai);
  const cx_common::WallTime instant{std::chrono::seconds(1709618829)};
  sqldb::Time t{instant, sqldb::TimeZone::UTC()};
  g.TimeToDB(t, *shanghai);
  EXPECT_EQ(t.instant, instant);
  EXPECT_EQ(t.zone, *shanghai);
  EXPECT_EQ(sqldb::FormatDateTime(t), "2024-03-05 14:07:09");
  g.TimeFromDB(t, sqldb::TimeZone::UTC());
  EXPECT_EQ(t.instant, instant);
  EXPECT_EQ(t.zone, sqldb::TimeZone::UTC());
  EXPECT_EQ(sqldb::FormatDateTime(t), "2024-03-05 06:07:09");
}

TEST(DialectSeam, GenericCatalogueHooksRaiseNotImplemented) {
  const genericDialect g;
  const std::vector<std::pair<const char*, std::function<void()>>> raising = {
      {"OperatorSQL", [&] { (void)g.OperatorSQL("exact"); }},
      {"ShowTablesQuery", [&] { (void)g.ShowTablesQuery(); }},
      {"ShowColumnsQuery", [&] { (void)g.ShowColumnsQuery("t"); }},
      {"IndexExists", [&] { (void)g.IndexExists(nullptr, "t", "i"); }},
  };
  for (const auto& [name, call] : raising) {
    try {
      call();
      ADD_FAILURE() << name << " did not raise";
    } catch (const Panic& p) {
      EXPECT_TRUE(Is(p.Error(), ErrNotImplement)) << name;
      EXPECT_STREQ(p.what(), "have not implement") << name;
    }
  }
}

}  // namespace
}  // namespace tavesk::components::yelt

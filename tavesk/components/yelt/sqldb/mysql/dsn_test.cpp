/*
 * Checks ParseDataSource from the outside: texts that must parse are compared field by field, and
 * texts that must fail are checked for the error's kind, its reason and the masking of the
 * password. One awkward password full of the format's own separators runs through the first test
 * and the failing cases, since it is the input most likely to be split in the wrong place.
 */
#include "tavesk/components/yelt/sqldb/mysql/dsn.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace tavesk::components::yelt::sqldb::mysql {
namespace {

// Holds "@", "/", ":", "?", "&" and ")" singly, so a parser that cut at one of them instead of at
// the full markers would lose part of it.
constexpr std::string_view kAwkward = "p@ss/w:o?r&d)x";

// The connection text as the ORM builds it: plain formatting, nothing escaped.
std::string Format(std::string_view user, std::string_view password, std::string_view host, int port,
                   std::string_view db, std::string_view args) {
  char buf[512];
  // The "%.*s" form takes a length because a string_view need not end in a zero byte; snprintf
  // cuts the text at 511 characters, so inputs must stay short.
  std::snprintf(buf, sizeof buf, "%.*s:%.*s@tcp(%.*s:%d)/%.*s?%.*s", static_cast<int>(user.size()), user.data(),
                static_cast<int>(password.size()), password.data(), static_cast<int>(host.size()), host.data(), port,
                static_cast<int>(db.size()), db.data(), static_cast<int>(args.size()), args.data());
  return buf;
}

TEST(MySQLDataSource, ParsesTheFieldsOfTheConnectionText) {
  auto ds = ParseDataSource(Format("yelt", kAwkward, "10.1.2.3", 3307, "orm", "timeout=2s&charset=utf8&loc=Asia%2FShanghai"));
  ASSERT_TRUE(ds) << ds.error().Text();
  EXPECT_EQ(ds->user, "yelt");
  EXPECT_EQ(ds->password, kAwkward);  // whole, "@", "/", ":", "?", "&" and ")" included
  EXPECT_EQ(ds->host, "10.1.2.3");
  EXPECT_EQ(ds->port, 3307);
  EXPECT_EQ(ds->database, "orm");
  EXPECT_EQ(ds->timeout, std::chrono::seconds(2));
  EXPECT_EQ(ds->charset, "utf8");
  // The "%2F" of the input has been decoded to a slash.
  EXPECT_EQ(ds->loc.Name(), "Asia/Shanghai");
  EXPECT_FALSE(ds->parseTime);
  EXPECT_FALSE(ds->tls);
}

struct FieldCase {
  const char* label;
  std::string text;
  std::string host;
  int port;
  std::string database;
};

TEST(MySQLDataSource, AddressAndDatabaseTable) {
  const std::vector<FieldCase> cases = {
      {"no port: 3306", "u:p@tcp(db.example)/d", "db.example", 3306, "d"},
      {"empty address", "u:p@tcp()/d", "127.0.0.1", 3306, "d"},
      {"IPv6 with a port", "u:p@tcp([::1]:4000)/d", "::1", 4000, "d"},
      {"IPv6 without one", "u:p@tcp([fe80::1])/d", "fe80::1", 3306, "d"},
      {"no database, no parameters", "u:p@tcp(h:1)/", "h", 1, ""},
      {"database up to the ?", "u:p@tcp(h:1)/orm?", "h", 1, "orm"},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto ds = ParseDataSource(c.text);
    ASSERT_TRUE(ds) << ds.error().Text();
    EXPECT_EQ(ds->host, c.host);
    EXPECT_EQ(ds->port, c.port);
    EXPECT_EQ(ds->database, c.database);
  }
}

TEST(MySQLDataSource, Parameters) {
  auto ds = ParseDataSource("u:p@tcp(h)/d?timeout=1m30s&parseTime=true&loc=UTC&tls=%2Fetc%2Fca.pem");
  ASSERT_TRUE(ds) << ds.error().Text();
  // One minute and 30 seconds add up to 90.
  EXPECT_EQ(ds->timeout, std::chrono::seconds(90));
  EXPECT_TRUE(ds->parseTime);
  EXPECT_EQ(ds->loc.Name(), "UTC");
  EXPECT_TRUE(ds->tls);
  EXPECT_EQ(ds->tlsCAFile, "/etc/ca.pem");

  ds = ParseDataSource("u:p@tcp(h)/d?tls=true&timeout=500ms");
  ASSERT_TRUE(ds) << ds.error().Text();
  EXPECT_TRUE(ds->tls);
  // With "true" the path stays empty, which stands for the system's authorities.
  EXPECT_EQ(ds->tlsCAFile, "");
  EXPECT_EQ(ds->timeout, std::chrono::milliseconds(500));

  ds = ParseDataSource("u:p@tcp(h)/d?tls=false");
  ASSERT_TRUE(ds) << ds.error().Text();
  EXPECT_FALSE(ds->tls);
  // No password at all: the user is the whole login.
  ds = ParseDataSource("justuser@tcp(h)/d");
  ASSERT_TRUE(ds) << ds.error().Text();
  EXPECT_EQ(ds->user, "justuser");
  EXPECT_EQ(ds->password, "");
}

// The cases run from a missing "@tcp(" to an unknown key. Ports 70000 and 0 lie outside 1 to 65535
// on either side, and "%zz" must fail in decoding, before the zone is looked up.
TEST(MySQLDataSource, ErrorsNeverShowThePassword) {
  const std::string pw(kAwkward);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"yelt:" + pw + "/orm", "no \"@tcp(\""},
      {"yelt:" + pw + "@tcp(h:1/orm", "no \")/\""},
      {"yelt:" + pw + "@tcp(h:port)/orm", "bad port \"port\""},
      {"yelt:" + pw + "@tcp(h:70000)/orm", "bad port \"70000\""},
      {"yelt:" + pw + "@tcp(h:0)/orm", "bad port \"0\""},
      {"yelt:" + pw + "@tcp(h:1)/orm?timeout=soon", "bad timeout"},
      {"yelt:" + pw + "@tcp(h:1)/orm?loc=Nowhere%2FAtAll", "loc:"},
      {"yelt:" + pw + "@tcp(h:1)/orm?loc=%zz", "bad %-escape"},
      {"yelt:" + pw + "@tcp(h:1)/orm?parseTime=yes", "parseTime"},
      {"yelt:" + pw + "@tcp(h:1)/orm?readTimeout=1s", "unknown parameter \"readTimeout\""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto ds = ParseDataSource(text);
    ASSERT_FALSE(ds);
    EXPECT_EQ(ds.error().Kind(), cx_common::ErrorKind::kInvalidArgument);
    EXPECT_NE(ds.error().Text().find(want), std::string::npos) << ds.error().Text();
    EXPECT_NE(ds.error().Text().find("yelt:******"), std::string::npos) << ds.error().Text();
    // A piece from the middle of the password: finding it would mean that the mask stopped at one
    // of the separators.
    EXPECT_EQ(ds.error().Text().find("ss/w"), std::string::npos) << ds.error().Text();
  }
}

}  // namespace
}  // namespace tavesk::components::yelt::sqldb::mysql

#include "tavesk/components/yelt/sqldb/datasource.h"

#include <gtest/gtest.h>

namespace tavesk::components::yelt::sqldb {
namespace {

// The password of the test servers holds every character that ends a field somewhere.
constexpr std::string_view kAwkward = "p@ss/w:o?r&d)x";

struct MaskCase {
  const char* label;
  const char* driver;
  std::string text;
  std::string want;
};

TEST(MaskDataSource, ReplacesThePasswordInEveryForm) {
  const std::string pw(kAwkward);
  const std::vector<MaskCase> cases = {
      {"mysql text", "mysql", "yelt:" + pw + "@tcp(127.0.0.1:3306)/db?timeout=2s&loc=Asia%2FShanghai",
       "yelt:******@tcp(127.0.0.1:3306)/db?timeout=2s&loc=Asia%2FShanghai"},
      {"tidb text", "tidb", "u:" + pw + "@tcp(h)/d", "u:******@tcp(h)/d"},
      {"mysql text, password holding @tcp(", "mysql", "u:a@tcp(b@tcp(h:1)/d", "u:******@tcp(h:1)/d"},
      {"mysql text without a password", "mysql", "u@tcp(h:1)/d", "u@tcp(h:1)/d"},
      {"mysql text without @tcp(", "mysql", "u:" + pw + "/d", "u:******"},
      {"mysql text with an empty password", "mysql", "u:@tcp(h:1)/d", "u:******@tcp(h:1)/d"},
      {"libpq quoted", "postgres", "host=127.0.0.1 password='" + pw + "' dbname=x",
       "host=127.0.0.1 password=****** dbname=x"},
      {"libpq quoted with escapes", "postgres", "password='a\\'b c\\\\' user=u", "password=****** user=u"},
      {"libpq unquoted, blanks around =", "postgres", "user=u password = s3cret port=1",
       "user=u password = ****** port=1"},
      {"libpq twice", "postgres", "password=a password='b'", "password=****** password=******"},
      {"libpq without a password", "postgres", "host=h dbname=d", "host=h dbname=d"},
      {"libpq passfile is no password", "postgres", "passfile=/x/pgpass", "passfile=/x/pgpass"},
      {"uri", "postgres", "postgresql://yelt:" + pw + "@127.0.0.1:5432/db?sslmode=verify-full",
       "postgresql://yelt:******@127.0.0.1:5432/db?sslmode=verify-full"},
      {"uri with a password parameter", "postgres", "postgres://h/db?sslmode=disable&password=" + pw,
       "postgres://h/db?sslmode=disable&password=******"},
      {"uri without a password", "postgres", "postgres://u@h/db", "postgres://u@h/db"},
      {"another driver, key words", "sqlite3", "password=x", "password=******"},
      {"another driver, a path", "sqlite3", "/tmp/a:b@c.db", "/tmp/a:b@c.db"},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string got = MaskDataSource(c.driver, c.text);
    EXPECT_EQ(got, c.want);
    if (c.want.find("******") != std::string::npos) EXPECT_EQ(got.find("ss/w"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavesk::components::yelt::sqldb

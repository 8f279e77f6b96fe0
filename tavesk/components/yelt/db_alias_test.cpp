// DbConfig's connection text: the defaults it fills in, the "ip" text made once, the "ruvo" text
// made from every lookup, the refused types, and the fields that would move the connection to
// another host or database.
#include "tavesk/components/yelt/db_alias.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tavesk::components::yelt {
namespace {

// The smallest address the tests start from. DNSType, Port and Args stay unset so that
// GetFullUrl's defaults come into play, and one-letter values keep the expected texts short.
DbConfig minimal() {
  DbConfig c;
  c.DbName = "d";
  c.UserName = "u";
  c.Password = "p";
  c.Host = "h";
  return c;
}

TEST(GetFullUrl, IpDefaultsFilledIn) {
  DbConfig c = minimal();
  auto url = c.GetFullUrl();
  ASSERT_TRUE(url) << url.error().Text();
  EXPECT_EQ(*url, "u:p@tcp(h:3306)/d?timeout=2s&charset=utf8&loc=Asia%2FShanghai");
  EXPECT_EQ(c.DNSType, "ip");
  EXPECT_EQ(c.Port, 3306);
  EXPECT_EQ(c.Args, "timeout=2s&charset=utf8&loc=Asia%2FShanghai");
  // Made once: a later change of the address leaves the text as it was.
  c.Host = "other";
  // The first call left DNSType at "ip" and stored its text, so the second one returns that text
  // before anything is built from these new values.
  c.Port = 3307;
  c.DbName = "e";
  auto again = c.GetFullUrl();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *url);
}

TEST(GetFullUrl, IpTable) {
  const struct {
    const char* name;
    std::string dnsType;
    int port;
    std::string args;
    std::string password;
    std::string want;
  } cases[] = {
      {"explicit ip and port", "ip", 3307, "", "p", "u:p@tcp(h:3307)/d?timeout=2s&charset=utf8&loc=Asia%2FShanghai"},
      {"args appended as they are", "", 0, "?x=1", "p", "u:p@tcp(h:3306)/d??x=1"},
      {"args of the caller's", "", 0, "parseTime=true&tls=true", "p", "u:p@tcp(h:3306)/d?parseTime=true&tls=true"},
      // The reader takes the password up to the last "@tcp(": it may hold anything.
      {"awkward password", "", 0, "a=1", "p@:/?&)(@tcp(x", "u:p@:/?&)(@tcp(x@tcp(h:3306)/d?a=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new record: an "ip" DbConfig keeps its first text and would give it back
    // for the cases after it.
    DbConfig cfg = minimal();
    cfg.DNSType = c.dnsType;
    cfg.Port = c.port;
    cfg.Args = c.args;
    cfg.Password = c.password;
    auto url = cfg.GetFullUrl();
    ASSERT_TRUE(url) << url.error().Text();
    EXPECT_EQ(*url, c.want);
  }
}

TEST(GetFullUrl, UnsupportedType) {
  for (const char* t : {"IP", "Ruvo", "dns", " ip"}) {
    DbConfig c = minimal();
    c.DNSType = t;
    auto url = c.GetFullUrl();
    ASSERT_FALSE(url) << t;
    EXPECT_EQ(url.error().Text(), std::string("not support db protocol type ") + t);
    // Just an empty DNSType is replaced by a default, so a refused one must still read as the
    // caller set it.
    EXPECT_EQ(c.DNSType, t);
  }
}

// Holds a route lookup for one test and puts the binding's back afterwards.
class RuvoTest : public ::testing::Test {
 protected:
  // The tests' lambdas capture local variables by reference. One left installed would let a later
  // test call into variables that no longer exist.
  void TearDown() override { SetRouteLookup(nullptr); }
};

TEST_F(RuvoTest, EveryCallLooksUpAgain) {
  std::vector<std::pair<int64_t, int64_t>> asked;
  const RouteAddress servers[] = {{"10.0.0.1", 3306}, {"10.0.0.2", 3307}};
  size_t next = 0;
  SetRouteLookup([&](int64_t modid, int64_t cmdid) -> cx_common::Result<RouteAddress> {
    asked.emplace_back(modid, cmdid);
    // The servers alternate: the first call takes index 0 and the second index 1, so two equal
    // texts would mean that the first answer was kept.
    return servers[next++ % 2];
  });
  DbConfig c = minimal();
  c.DNSType = "ruvo";
  c.Modid = 64001;
  c.Cmdid = 65536;
  auto first = c.GetFullUrl();
  auto second = c.GetFullUrl();
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*first, "u:p@tcp(10.0.0.1:3306)/d?timeout=2s&charset=utf8&loc=Asia%2FShanghai");
  EXPECT_EQ(*second, "u:p@tcp(10.0.0.2:3307)/d?timeout=2s&charset=utf8&loc=Asia%2FShanghai");
  // One entry for each GetFullUrl call, with Modid first and Cmdid second.
  EXPECT_EQ(asked, (std::vector<std::pair<int64_t, int64_t>>{{64001, 65536}, {64001, 65536}}));
  // Port and Host are not used: Port 0 stays 0.
  EXPECT_EQ(c.Port, 0);
  EXPECT_EQ(c.Host, "h");
  EXPECT_EQ(c.DNSType, "ruvo");
  EXPECT_EQ(c.Args, "timeout=2s&charset=utf8&loc=Asia%2FShanghai");
}

TEST_F(RuvoTest, LookupErrorComesBackUnchanged) {
  const cx_common::Error refused(cx_common::ErrorKind::kUnavailable, "ruvo ApiGetRoute modid:1 cmdid:2 errcode:-9998");
  SetRouteLookup([&](int64_t, int64_t) -> cx_common::Result<RouteAddress> { return cx_common::Fail(refused); });
  DbConfig c = minimal();
  c.DNSType = "ruvo";
  c.Modid = 1;
  c.Cmdid = 2;
  auto url = c.GetFullUrl();
  ASSERT_FALSE(url);
  // The error is compared with the lookup's own Error and not just by a piece of its text, so a
  // reworded one would fail here.
  EXPECT_EQ(url.error(), refused);
}

TEST_F(RuvoTest, RefusedFields) {
  // Each changes one field of a good address; the error names the field, never its value.
  const struct {
    // "Q9Z" is the marker: it is part of each refused value and of no field name, so finding it in
    // the error text means that a value got out.
    const char* field;
    std::string dnsType;
    std::string user, host, db, args, routeHost;
  } cases[] = {
      {"UserName", "ip", "u:Q9Z", "h", "d", "", ""},
      {"UserName", "ip", "u@Q9Z", "h", "d", "", ""},
      {"Host", "ip", "u", "h/Q9Z", "d", "", ""},
      {"Host", "ip", "u", "h?Q9Z", "d", "", ""},
      {"Host", "ip", "u", "h(Q9Z", "d", "", ""},
      {"Host", "ip", "u", "h)Q9Z", "d", "", ""},
      {"Host", "ip", "u", "h@Q9Z", "d", "", ""},
      {"DbName", "ip", "u", "h", "d/Q9Z", "", ""},
      {"DbName", "ip", "u", "h", "d?Q9Z", "", ""},
      {"DbName", "ip", "u", "h", "d(Q9Z", "", ""},
      {"DbName", "ip", "u", "h", "d)Q9Z", "", ""},
      {"DbName", "ip", "u", "h", "d@Q9Z", "", ""},
      {"Args", "ip", "u", "h", "d", "a=@tcp(Q9Z", ""},
      {"UserName", "ruvo", "u:Q9Z", "h", "d", "", "10.0.0.1"},
      {"DbName", "ruvo", "u", "h", "d?Q9Z", "", "10.0.0.1"},
      {"route lookup's host", "ruvo", "u", "h", "d", "", "10.0.0.1)/other?Q9Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.user + " " + c.host + " " + c.db + " " + c.args + " " + c.routeHost);
    // The "ip" rows install a lookup too, but GetFullUrl does not call it for them. The "ruvo"
    // rows with a bad user or database name are refused before the lookup as well, so just the
    // last row gets as far as checking routeHost.
    SetRouteLookup([&](int64_t, int64_t) -> cx_common::Result<RouteAddress> { return RouteAddress{c.routeHost, 3306}; });
    DbConfig cfg = minimal();
    cfg.DNSType = c.dnsType;
    cfg.UserName = c.user;
    cfg.Host = c.host;
    cfg.DbName = c.db;
    cfg.Args = c.args;
    auto url = cfg.GetFullUrl();
    ASSERT_FALSE(url) << *url;
    EXPECT_TRUE(url.error().Is(cx_common::ErrorKind::kInvalidArgument));
    const std::string text = url.error().Text();
    EXPECT_NE(text.find(c.field), std::string::npos) << text;
    EXPECT_EQ(text.find("Q9Z"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tavesk::components::yelt

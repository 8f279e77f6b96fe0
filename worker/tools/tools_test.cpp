#include "worker/tools/tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace worker::tools {
namespace {

std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

TEST(DecodeHexOrBase64, HexAndBase64FormsOfOneDigestGiveTheSameBytes) {
  // MD5 of "hello world" in both forms a source may give it.
  const auto fromHex = DecodeHexOrBase64("5eb63bbbe01eeed093cb22bb8f5acdc3");
  const auto fromBase64 = DecodeHexOrBase64("XrY7u+Ae7tCTyyK7j1rNww==");
  ASSERT_TRUE(fromHex.has_value()) << fromHex.error().Text();
  ASSERT_TRUE(fromBase64.has_value()) << fromBase64.error().Text();
  EXPECT_EQ(fromHex->size(), 16u);
  EXPECT_EQ(*fromHex, *fromBase64);
  EXPECT_EQ(Hex(*fromBase64), "5eb63bbbe01eeed093cb22bb8f5acdc3");
}

TEST(DecodeHexOrBase64, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string hexOut;  // the decoded bytes in hex, when ok
  };
  const std::vector<Case> cases = {
      {"", true, ""},                   // nothing in, nothing out, no error
      {"ABCD", true, "abcd"},           // all hex: read as hex although it is valid Base64 too
      {"abc", false, ""},               // odd length: Base64, which wants groups of four
      {"QUJD", true, "414243"},         // not hex: Base64 of "ABC"
      {"QUI=", true, "4142"},           // one "=" of padding
      {"QQ==", true, "41"},             // two
      {"QQ", false, ""},                // padding required
      {"QQ=A", false, ""},              // nothing after padding
      {"Q===", false, ""},              // at most two "="
      {"QU\r\nJD", true, "414243"},     // line breaks skipped
      {"QU JD", false, ""},             // other blanks are not
      {"zz==", true, "cf"},             // Base64 letters outside hex
      {"a-b_", false, ""},              // the URL alphabet is not the standard one
  };
  for (const Case& c : cases) {
    const auto got = DecodeHexOrBase64(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << "input \"" << c.in << "\"";
    if (got && c.ok) {
      EXPECT_EQ(Hex(*got), c.hexOut) << "input \"" << c.in << "\"";
    }
  }
}

TEST(UrlEncodeContentDispositionFilename, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"inline", "inline"},                                                           // no file name
      {"attachment; filename=\"report 1.pdf\"", "attachment; filename=\"report+1.pdf\""},
      {"attachment; filename=plain.txt", "attachment; filename=plain.txt"},          // nothing to escape
      {"attachment; filename=\"a&b=c.txt\"", "attachment; filename=\"a%26b%3Dc.txt\""},
      {"attachment; filename=\"caf\xc3\xa9.txt\"", "attachment; filename=\"caf%C3%A9.txt\""},
      {"attachment; filename=\"~_-.x\"", "attachment; filename=\"~_-.x\""},
      // every occurrence of the name is replaced, not only the parameter's
      {"attachment; name=\"a b\"; filename=\"a b\"", "attachment; name=\"a+b\"; filename=\"a+b\""},
      {"ATTACHMENT; FILENAME=\"x y\"", "ATTACHMENT; FILENAME=\"x+y\""},                // names compare in any case
      {"attachment; filename=\"x y\";", "attachment; filename=\"x+y\";"},              // a trailing ";" is allowed
      // the name stands only in an encoded form: not found, unchanged
      {"attachment; filename*=UTF-8''report%201.pdf", "attachment; filename*=UTF-8''report%201.pdf"},
      {"attachment; filename=\"a\\\"b c\"", "attachment; filename=\"a\\\"b c\""},
      // values that do not parse come back as they are
      {"attachment; filename=\"open", "attachment; filename=\"open"},
      {"attachment; =x", "attachment; =x"},
      {"attachment filename=x y", "attachment filename=x y"},
      {"att/ach/ment; filename=\"a b\"", "att/ach/ment; filename=\"a b\""},
      {"attachment; filename=\"a b\"; filename=\"c d\"", "attachment; filename=\"a b\"; filename=\"c d\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UrlEncodeContentDispositionFilename(c.in), c.want) << "input " << c.in;
  }
}

TEST(UrlEncodeContentDispositionFilename, ContinuedParametersArePutTogether) {
  // "a b" split over two plain pieces: the joined name does not stand in the value, so nothing
  // changes; a name that does stand in the value after joining is found.
  EXPECT_EQ(UrlEncodeContentDispositionFilename("attachment; filename*0=\"a \"; filename*1=\"b\""),
            "attachment; filename*0=\"a \"; filename*1=\"b\"");
  EXPECT_EQ(UrlEncodeContentDispositionFilename("attachment; filename*0=\"x \"; filename*1=y; title=\"x y\""),
            "attachment; filename*0=\"x \"; filename*1=y; title=\"x+y\"");
  EXPECT_EQ(UrlEncodeContentDispositionFilename("attachment; filename*=UTF-8''a%20b; title=\"a b\""),
            "attachment; filename*=UTF-8''a%20b; title=\"a+b\"");
}

TEST(CheckDomainFormat, Table) {
  struct Case {
    std::string in;
    bool want;
  };
  const std::vector<Case> cases = {
      {"ap-region-1", false},          // a region name: no "."
      {"a.bc", true},
      {"https://a.bc", true},
      {"http://a.bc", true},
      {"ftp://a.bc", false},
      {"https://https://a.bc", false},  // one scheme at most
      {"a.b", false},                   // last label of one character
      {"10.0.0.1", false},
      {"10.0.0.12", true},
      {"a.bc:8080", false},
      {"a.bc/", false},
      {"a.bc.", false},
      {".a.bc", false},
      {"a..bc", false},
      {"-a.bc", false},
      {"a-.bc", false},
      {"a.bc-", false},
      {"a-b.c-d", true},
      {std::string(63, 'x') + ".bc", true},
      {std::string(64, 'x') + ".bc", false},
      {"a." + std::string(300, 'y'), true},  // no upper bound on the last label
      {"bkt.svc.region-x.dom.tld", true},
      {"a.bc\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckDomainFormat(c.in), c.want) << "input \"" << c.in << "\"";
}

TEST(NormalizeRegion, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bkt.svc.region-x.dom.tld", "region-x"},
      {"https://bkt.svc.region-x.dom.tld", "region-x"},
      {"a.b.region-y.d.e.ff", "region-y"},            // more than five labels: still the third
      {"svc.region-x.dom.tld", "svc.region-x.dom.tld"},  // four labels: unchanged
      {"https://svc.region-x.dom.tld", "https://svc.region-x.dom.tld"},  // scheme kept
      {"ap-region-1", "ap-region-1"},
      {"bkt.svc.region-x.dom.tld:80", "bkt.svc.region-x.dom.tld:80"},  // not in domain form
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeRegion(c.in), c.want) << "input " << c.in;
}

InterfaceAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  InterfaceAddress x;
  x.family = InterfaceAddress::Family::kIPv4;
  x.bytes[0] = a;
  x.bytes[1] = b;
  x.bytes[2] = c;
  x.bytes[3] = d;
  return x;
}

InterfaceAddress V6(std::initializer_list<uint8_t> bytes) {
  InterfaceAddress x;
  x.family = InterfaceAddress::Family::kIPv6;
  size_t i = 0;
  for (uint8_t b : bytes) x.bytes[i++] = b;
  return x;
}

InterfaceAddress Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d});
}

TEST(PickLocalIp, Table) {
  const InterfaceAddress link{};  // a link-layer entry
  const InterfaceAddress loop6 = V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const InterfaceAddress global6 = V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> in;
    std::string want;  // empty: no address qualifies
  };
  const std::vector<Case> cases = {
      {"first IPv4 after loopback", {V4(127, 0, 0, 1), V4(10, 1, 2, 3), V4(192, 168, 0, 9)}, "10.1.2.3"},
      {"link-layer entries skipped", {link, V4(172, 16, 0, 4)}, "172.16.0.4"},
      {"IPv4-mapped IPv6 has an IPv4 form", {global6, Mapped(10, 9, 8, 7)}, "10.9.8.7"},
      {"the whole loopback block is skipped", {V4(127, 8, 8, 8), Mapped(127, 0, 0, 1), V4(10, 0, 0, 2)}, "10.0.0.2"},
      {"only IPv6 beside loopback", {V4(127, 0, 0, 1), loop6, global6}, ""},
      {"nothing listed", {}, ""},
  };
  for (const Case& c : cases) {
    const auto got = PickLocalIp(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Text(), "ERR_NO_LOCAL_IP_FOUND") << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(GetLocalIp, AnswersWithTheSystemsListOrSaysWhyNot) {
  const auto listed = SystemInterfaceAddresses();
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  const auto got = GetLocalIp();
  const auto picked = PickLocalIp(*listed);
  ASSERT_EQ(got.has_value(), picked.has_value());
  if (got) {
    EXPECT_EQ(*got, *picked);
  }
}

TEST(PriorityQueue, ClearDropsQueuedValuesAtOnce) {
  PriorityQueue<int> q;
  q.Insert(1, 1.0);
  q.Insert(2, 0.5);
  q.Clear();
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_FALSE(q.Pop().has_value());
  q.Insert(1, 2.0);  // a value cleared away may be queued again
  EXPECT_EQ(q.Len(), 1u);
}

}  // namespace
}  // namespace worker::tools

namespace worker::tools {
namespace {

TEST(EndpointHelpers, HostNamesAndTemplates) {
  const struct {
    const char* url;
    const char* want;
  } rows[] = {
      {"https://bkt.example.com", "bkt.example.com"},
      {"http://bkt.example.com:8080/path?q=1", "bkt.example.com"},
      {"http://user:pw@bkt.example.com/x", "bkt.example.com"},
      {"http://[fd00::1]:9000/", "fd00::1"},
      {"bkt.example.com", "bkt.example.com"},
  };
  for (const auto& r : rows) EXPECT_EQ(UrlHostName(r.url), r.want) << r.url;
  EXPECT_EQ(FillEndpointTemplate("{bucket}.vb.{region}.example.com", "b-1", "ap-x"), "b-1.vb.ap-x.example.com");
  EXPECT_EQ(FillEndpointTemplate("{bucket}.acc.example.com", "b-1", "ap-x"), "b-1.acc.example.com");
}

}  // namespace
}  // namespace worker::tools

/*
 * Compares the string to sign, byte for byte, with expected texts; no key or HMAC is involved.
 */
#include "sources/azure/sharedkey.h"

#include <gtest/gtest.h>

#include "framework/cx_common/date.h"

namespace sources::azure {
namespace {

TEST(SharedKey, PublishedStringToSign) {
  fennic::Request req;
  req.url = "https://myaccount.blob.core.windows.net/mycontainer?restype=container&comp=metadata&timeout=20";
  req.headers.Set("x-ms-version", "2015-02-21");
  req.headers.Set("x-ms-date", "Fri, 26 Jun 2015 23:39:12 GMT");
  // A length of "0" must come out as an empty line, as if the header were absent.
  req.headers.Set("Content-Length", "0");
  auto s = SharedKeyStringToSign(req, "myaccount");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(*s,
            "GET\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:Fri, 26 Jun 2015 23:39:12 GMT\nx-ms-version:2015-02-21\n"
            "/myaccount/mycontainer\ncomp:metadata\nrestype:container\ntimeout:20");
}

TEST(SharedKey, RepeatedQueryValuesSortedAndDecoded) {
  fennic::Request req;
  req.url = "http://127.0.0.1:1/acct/c?Prefix=dir%2Fa%20b&include=tags&include=metadata";
  req.headers.Set("X-MS-Meta-Name", "  a   b ");
  auto s = SharedKeyStringToSign(req, "acct");
  ASSERT_TRUE(s);
  // "GET" is followed by twelve newlines: one ends the verb, eleven are the empty standard
  // headers. The repeated "include" values are sorted and "Prefix" is lowered.
  EXPECT_EQ(*s, std::string(12, '\n').insert(0, "GET") + "x-ms-meta-name:a b\n/acct/acct/c\ninclude:metadata,tags\nprefix:dir/a b");
}

}  // namespace
}  // namespace sources::azure

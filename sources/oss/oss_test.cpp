/*
 * Signs a whole request with the OSS scheme at a fixed time and compares the string, the date and
 * the signature; then checks how a key enters the resource and which bucket names pass.
 */
#include "sources/oss/oss.h"

#include <gtest/gtest.h>

#include "framework/cx_common/date.h"

namespace sources::oss {
namespace {

// Dereferences the parse result unchecked, so the literals given here must be valid RFC 3339
// times.
cx_common::WallTime At(const char* rfc3339) { return *cx_common::ParseRFC3339(rfc3339); }

TEST(OSSScheme, PublishedRequestSignedEndToEnd) {
  fennic::Request req;
  req.method = "PUT";
  req.url = "https://oss-example.oss-cn-hangzhou.aliyuncs.com/nelson";
  req.headers.Set("Content-Md5", "ODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=");
  req.headers.Set("Content-Type", "text/html");
  req.headers.Set("X-OSS-Meta-Author", "foo@bar.com");
  req.headers.Set("X-OSS-Magic", "abracadabra");
  // The request has no Date header; the signer adds it from the time passed in, which makes the
  // signature repeatable.
  const std::string s = common::SignHeader(req, OSSScheme(), "44CF9590006BF252F707", "OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV",
                                   "/oss-example/nelson", At("2005-11-17T18:49:58Z"));
  // The x-oss- headers are signed in lower case and sorted: "magic" comes before "meta-author"
  // although it was set later.
  EXPECT_EQ(s,
            "PUT\nODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=\ntext/html\nThu, 17 Nov 2005 18:49:58 GMT\n"
            "x-oss-magic:abracadabra\nx-oss-meta-author:foo@bar.com\n/oss-example/nelson");
  EXPECT_EQ(req.headers.Get("Date"), "Thu, 17 Nov 2005 18:49:58 GMT");
  EXPECT_EQ(req.headers.Get("Authorization"), "OSS 44CF9590006BF252F707:26NBxoKdsyly4EDv6inkoDft/yA=");
}

// The service signs the key as it stands, not as the URL escapes it.
TEST(OSSScheme, ResourceOfAKey) {
  EXPECT_EQ(common::HeaderResource(OSSScheme(), "b", "dir/a b+~%.txt"), "/b/dir/a b+~%.txt");
}

TEST(OSSBucketName, RuleAndText) {
  // "abc" and "0a9" have the shortest length, 3, and the last name the longest, 63.
  for (const std::string& ok : {std::string("abc"), std::string("my-bucket-1"), std::string("0a9"), std::string(63, 'a')}) {
    EXPECT_TRUE(ValidBucketName(ok)) << ok;
    EXPECT_TRUE(CheckBucketName(ok).has_value()) << ok;
  }
  // The names fail by a length of 2, 0 or 64, by a "-" at either end, or by a character outside
  // the set.
  for (const std::string& bad : {std::string("ab"), std::string("-abc"), std::string("abc-"), std::string("ABC"),
                                 std::string("a_b"), std::string("a.b"), std::string(), std::string(64, 'a')}) {
    EXPECT_FALSE(ValidBucketName(bad)) << bad;
    auto st = CheckBucketName(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_TRUE(st.error().Is(cx_common::ErrorKind::kInvalidArgument));
    EXPECT_EQ(st.error().Message(), "bucket name \"" + bad +
                                     "\" is invalid: 3 to 63 lower-case letters, digits and \"-\", beginning and ending "
                                     "with a letter or a digit");
  }
}

}  // namespace
}  // namespace sources::oss

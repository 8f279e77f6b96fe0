/*
 * Holds the BOS signature to fixed expected values: the derived key, the canonical request and the
 * final header, for the default header set and for a named one. A second test covers the ordering
 * and encoding of query items. Times are passed in, so the results do not depend on the clock.
 */
#include "sources/bos/bos.h"

#include <gtest/gtest.h>

#include "framework/cx_common/date.h"

namespace sources::bos {
namespace {

// The result is dereferenced unchecked, so pass only valid literals.
cx_common::WallTime At(const char* rfc3339) { return *cx_common::ParseRFC3339(rfc3339); }

TEST(BceSignature, PublishedExampleWithDefaultAndNamedHeaders) {
  // SignBce changes its argument, so each case starts from a fresh request.
  auto make = [] {
    fennic::Request req;
    req.method = "PUT";
    req.url = "http://bj.bcebos.com/v1/test/myfolder/readme.txt?partNumber=9&uploadId=a44cc9bab11cbd156984767aad637851";
    req.headers.Set("Host", "bj.bcebos.com");
    // Date is outside the default set and must not show up in the canonical request below.
    req.headers.Set("Date", "Mon, 27 Apr 2015 16:23:49 +0800");
    req.headers.Set("Content-Type", "text/plain");
    req.headers.Set("Content-Length", "8");
    req.headers.Set("Content-Md5", "NFzcPqhviddjRNnSOGo4rw==");
    return req;
  };
  const auto when = At("2015-04-27T08:23:49Z");
  const std::string ak(32, 'a'), sk(32, 'b');
  {
    fennic::Request req = make();
    BceSignature sig = SignBce(req, ak, sk, when);
    EXPECT_EQ(req.headers.Get("x-bce-date"), "2015-04-27T08:23:49Z");
    EXPECT_EQ(sig.signingKey, "1d5ce5f464064cbee060330d973218821825ac6952368a482a592e6615aef479");
    EXPECT_EQ(sig.canonicalRequest,
              "PUT\n/v1/test/myfolder/readme.txt\npartNumber=9&uploadId=a44cc9bab11cbd156984767aad637851\n"
              "content-length:8\ncontent-md5:NFzcPqhviddjRNnSOGo4rw%3D%3D\ncontent-type:text%2Fplain\n"
              "host:bj.bcebos.com\nx-bce-date:2015-04-27T08%3A23%3A49Z");
    EXPECT_EQ(req.headers.Get("Authorization"),
              "bce-auth-v1/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/2015-04-27T08:23:49Z/1800//"
              "d74a04362e6a848f5b39b15421cb449427f419c95a480fd6b8cf9fc783e2999e");
  }
  {
    fennic::Request req = make();
    // The names are given unsorted and in mixed case; the header must list them as
    // "host;x-bce-date".
    SignBce(req, ak, sk, when, kBceExpirationSeconds, {"x-bce-date", "Host"});
    EXPECT_EQ(req.headers.Get("Authorization"),
              "bce-auth-v1/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/2015-04-27T08:23:49Z/1800/host;x-bce-date/"
              "1b8de5a23a56eef657c69f94c621e7acd227d049a4ba577f537d5e5cebf0cf32");
  }
}

TEST(BceSignature, QueryItemsSortedAsWholeTextsAndEncoded) {
  fennic::Request req;
  req.url = "https://b.bj.bcebos.com/%E6%B5%8B?text10=test&text1=%E6%B5%8B%E8%AF%95&text=&authorization=x";
  // Signing only the host keeps x-bce-date out of the expected text. The "authorization" item must
  // vanish from the query, and "text=" sorts last because "=" follows the digits.
  BceSignature sig = SignBce(req, "ak", "sk", At("2020-01-01T00:00:00Z"), kBceExpirationSeconds, {"host"});
  EXPECT_EQ(sig.canonicalRequest, "GET\n/%E6%B5%8B\ntext10=test&text1=%E6%B5%8B%E8%AF%95&text=\nhost:b.bj.bcebos.com");
}

}  // namespace
}  // namespace sources::bos

#include "sources/ufile/ufile.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "framework/cx_common/date.h"

namespace sources::ufile {
namespace {

cx_common::WallTime At(const char* rfc3339) { return *cx_common::ParseRFC3339(rfc3339); }

// No object signature of this service is published: the answer is computed here from its
// published formula with OpenSSL directly, apart from the signer's own code.
TEST(UFileScheme, ListingAgainstItsFormula) {
  fennic::Request req;
  req.url = "https://bkt.cn-bj.ufileos.com/?listobjects&prefix=a";
  req.headers.Set("X-Ucloud-Trace", " t1 ");
  const std::string sts = common::SignHeader(req, UFileScheme(), "pub", "priv", "/bkt/", At("2024-01-02T03:04:05Z"));
  const std::string want = "GET\n\n\nTue, 02 Jan 2024 03:04:05 GMT\nx-ucloud-trace:t1\n/bkt/";
  EXPECT_EQ(sts, want);
  unsigned char mac[20];
  unsigned int len = 0;
  HMAC(EVP_sha1(), "priv", 4, reinterpret_cast<const unsigned char*>(want.data()), want.size(), mac, &len);
  unsigned char b64[32] = {};
  EVP_EncodeBlock(b64, mac, static_cast<int>(len));
  EXPECT_EQ(req.headers.Get("Authorization"), "UCloud pub:" + std::string(reinterpret_cast<char*>(b64)));
}

}  // namespace
}  // namespace sources::ufile

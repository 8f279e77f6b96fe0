#include "testing/oss/oss.h"

#include <gtest/gtest.h>

#include "testing/obs/obs.h"

namespace {

// The stand-ins' own strings, from a request as it arrives, against the services' published
// examples: the OSS one with its signature, the OBS ones (published without a key) as strings.
TEST(HeaderStandInCheck, PublishedExamples) {
  testing_oss::Server oss({});
  httplib::Request r;
  r.method = "PUT";
  r.target = "/nelson";
  r.headers = {{"Host", "oss-example.oss-cn-hangzhou.aliyuncs.com"},
               {"Content-Md5", "ODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM="},
               {"Content-Type", "text/html"},
               {"Date", "Thu, 17 Nov 2005 18:49:58 GMT"},
               {"X-OSS-Meta-Author", "foo@bar.com"},
               {"X-OSS-Magic", "abracadabra"}};
  EXPECT_EQ(testing_bucketpeer::HmacSha1Base64("OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV", oss.StringToSign(r)),
            "26NBxoKdsyly4EDv6inkoDft/yA=");

  testing_obs::Server obs({});
  httplib::Request g;
  g.method = "PUT";
  g.target = "/object.txt";
  g.headers = {{"Host", "bucket.obs.example.com"}, {"Content-Type", "text/plain"},
               {"Date", "Mon, 14 Oct 2015 12:08:34 GMT"}, {"x-obs-acl", "public-read"}};
  EXPECT_EQ(obs.StringToSign(g), "PUT\n\ntext/plain\nMon, 14 Oct 2015 12:08:34 GMT\nx-obs-acl:public-read\n/bucket/object.txt");
  httplib::Request d;
  d.method = "PUT";
  d.target = "/object.txt";
  d.headers = {{"Host", "bucket.obs.example.com"}, {"Content-MD5", "I5pU0r4+sgO9Emgl1KMQUg=="},
               {"X-Obs-Date", "Tue, 15 Oct 2015 07:20:09 GMT"}};
  EXPECT_EQ(obs.StringToSign(d), "PUT\nI5pU0r4+sgO9Emgl1KMQUg==\n\n\nx-obs-date:Tue, 15 Oct 2015 07:20:09 GMT\n/bucket/object.txt");
  // Signed sub-resources follow the resource, sorted; listing parameters are not signed.
  httplib::Request q;
  q.method = "GET";
  q.target = "/a%20b?uploadId=7&acl&prefix=p";
  q.params = {{"uploadId", "7"}, {"acl", ""}, {"prefix", "p"}};
  q.headers = {{"Host", "bucket.obs.example.com"}, {"Date", "Sat, 12 Oct 2015 08:12:38 GMT"}};
  EXPECT_EQ(obs.StringToSign(q), "GET\n\n\nSat, 12 Oct 2015 08:12:38 GMT\n/bucket/a%20b?acl&uploadId=7");
  EXPECT_EQ(oss.StringToSign(q), "GET\n\n\nSat, 12 Oct 2015 08:12:38 GMT\n/bucket/a b?acl&uploadId=7");
}

}  // namespace

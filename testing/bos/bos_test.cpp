/*
 * Feeds one hand-built PUT request through CanonicalRequest and Authorization and compares the
 * complete authorization values, so no server is started and the timestamp is a fixed argument.
 */
#include "testing/bos/bos.h"

#include <gtest/gtest.h>

namespace testing_bos {
namespace {

// The stand-in's own check reproduces the service's published example, with the default header
// set and with a named one.
TEST(BosStandInCheck, PublishedExample) {
  httplib::Request r;
  r.method = "PUT";
  r.target = "/v1/test/myfolder/readme.txt?partNumber=9&uploadId=a44cc9bab11cbd156984767aad637851";
  // The query stands in both target and params because no server parses this request and fills one
  // from the other.
  r.params = {{"partNumber", "9"}, {"uploadId", "a44cc9bab11cbd156984767aad637851"}};
  r.headers = {{"Host", "bj.bcebos.com"},
               {"Date", "Mon, 27 Apr 2015 16:23:49 +0800"},
               {"Content-Type", "text/plain"},
               {"Content-Length", "8"},
               {"Content-Md5", "NFzcPqhviddjRNnSOGo4rw=="},
               {"x-bce-date", "2015-04-27T08:23:49Z"}};
  const std::string ak(32, 'a'), sk(32, 'b');
  // The empty header list still keeps its place in the value, which is why two slashes follow
  // 1800.
  EXPECT_EQ(Authorization(ak, sk, "2015-04-27T08:23:49Z", 1800, "", CanonicalRequest(r, "")),
            "bce-auth-v1/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/2015-04-27T08:23:49Z/1800//"
            "d74a04362e6a848f5b39b15421cb449427f419c95a480fd6b8cf9fc783e2999e");
  // The same list goes to both calls, as the value names it.
  EXPECT_EQ(Authorization(ak, sk, "2015-04-27T08:23:49Z", 1800, "host;x-bce-date", CanonicalRequest(r, "host;x-bce-date")),
            "bce-auth-v1/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/2015-04-27T08:23:49Z/1800/host;x-bce-date/"
            "1b8de5a23a56eef657c69f94c621e7acd227d049a4ba577f537d5e5cebf0cf32");
}

}  // namespace
}  // namespace testing_bos

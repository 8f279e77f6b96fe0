#include "testing/uss/uss.h"

#include <gtest/gtest.h>

namespace testing_uss {
namespace {

// The service's published examples (operator "operator123", password "password123"): the checker
// must accept exactly these signatures.
TEST(UssSignatureCheck, PublishedKnownAnswers) {
  const std::string date = "Wed, 09 Nov 2016 14:26:58 GMT";
  struct Case {
    std::string method, uri, md5, want;
  };
  for (const Case& c : std::vector<Case>{
           {"PUT", "/upyun-temp/demo.jpg", "7ac66c0f148de9519b8bd264312c4d64", "YUaAZX+WNAcJdNGHS5SBlITME5A="},
           {"POST", "/pretreatment/", "a2d75510f7ec654cc24cfa2b5a5a8182", "6KGqGX4tFwqnCdSndEmGQsR1jQU="},
           {"POST", "/upyun_notify_url", "ed091459198a814d549701dab1dc4880", "3x6z6M9U2Ugi1FxLPhQldiXFzAc="},
       }) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(ExpectedSignature("password123", c.method, c.uri, date, c.md5), c.want);
  }
  // A changed byte anywhere changes the signature.
  EXPECT_NE(ExpectedSignature("password124", "PUT", "/upyun-temp/demo.jpg", date, "7ac66c0f148de9519b8bd264312c4d64"),
            "YUaAZX+WNAcJdNGHS5SBlITME5A=");
}

// Computed with an independent MD5 tool; the client's signers are held to the same vectors.
TEST(UssSignatureCheck, PurgeAndProcessDigests) {
  const std::string date = "Wed, 09 Nov 2016 14:26:58 GMT";
  const std::string list = "http://cdn.example/a b\nhttp://cdn.example/c";
  EXPECT_EQ(ExpectedPurgeDigest("password123", "bkt", list, date), "c076a2bcbc9daf7fe1eb9edf9f786f2e");
  EXPECT_NE(ExpectedPurgeDigest("password123", "bkt", list + " ", date), "c076a2bcbc9daf7fe1eb9edf9f786f2e");
  const std::map<std::string, std::string> fields = {
      {"tasks", "W10="}, {"source", "/a.mp4"}, {"app_name", "naga"}, {"service", "bkt"}};
  EXPECT_EQ(ExpectedProcessDigest("operator123", "password123", fields), "c7da65b496d95c81387c34cd8b5510ae");
  // The form signs its policy between the date and the MD5, empty parts dropped.
  EXPECT_EQ(SignedParts("password123", {"PUT", "/upyun-temp/demo.jpg", date, "", "7ac66c0f148de9519b8bd264312c4d64"}),
            "YUaAZX+WNAcJdNGHS5SBlITME5A=");
}

}  // namespace
}  // namespace testing_uss

#include "testing/objectapi/standin.h"

#include <gtest/gtest.h>

#include "testing/support/headersig.h"

namespace testing_objectapi {
namespace {

namespace hs = testing_support::headersig;

// The stand-ins' checker against the published examples of the header signature (the same
// structure KS3 and UFile sign with, there with the "x-amz-" prefix).
TEST(HeaderSignatureChecker, PublishedKnownAnswers) {
  const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  struct Case {
    std::string method, md5, type, date;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string resource, signature;
  };
  // Together the cases cover empty and filled MD5, type and date slots, a resource with a
  // subresource, prefixed headers given unsorted, in mixed case and with a leading blank in a
  // value, and a date sent as a prefixed header while the date slot is empty.
  const std::vector<Case> cases = {
      {"GET", "", "", "Tue, 27 Mar 2007 19:36:42 +0000", {}, "/awsexamplebucket1/photos/puppy.jpg",
       "qgk2+6Sv9/oM7G3qLEjTH1a1l1g="},
      {"PUT", "", "image/jpeg", "Tue, 27 Mar 2007 21:15:45 +0000", {}, "/johnsmith/photos/puppy.jpg",
       "MyyxeRY7whkBe+bq8fHCL/2kKUg="},
      {"GET", "", "", "Tue, 27 Mar 2007 19:44:46 +0000", {}, "/johnsmith/?acl", "c2WLPFtWHVgbEmeEG93a4cG37dM="},
      {"PUT",
       "4gJE4saaMU4BqNR0kLY+lw==",
       "application/x-download",
       "Tue, 27 Mar 2007 21:06:08 +0000",
       {{"X-Amz-Meta-ReviewedBy", "joe@johnsmith.net,jane@johnsmith.net"},
        {"x-amz-acl", "public-read"},
        {"X-Amz-Meta-FileChecksum", " 0x02661779"},
        {"x-amz-meta-checksumalgorithm", "crc32"}},
       "/static.johnsmith.net/db-backup.dat.gz",
       "ilyl83RwaSoYIEdixDQcA4OnAnc="},
      {"DELETE", "", "", "", {{"x-amz-date", "Tue, 27 Mar 2007 21:20:26 +0000"}}, "/johnsmith/photos/puppy.jpg",
       "R4dJ53KECjStyBO5iTBJZ4XVOaI="},
  };
  // The resource is printed on failure to tell which row broke.
  for (const Case& c : cases) {
    EXPECT_EQ(hs::Signature(secret, hs::StringToSign(c.method, c.md5, c.type, c.date, c.headers, c.resource)),
              c.signature)
        << c.resource;
  }
}

}  // namespace
}  // namespace testing_objectapi

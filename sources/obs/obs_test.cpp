/*
 * Checks the OBS scheme against the common signing functions: the string built from a method,
 * headers and a resource, and the resource built from a raw key.
 */
#include "sources/obs/obs.h"

#include <gtest/gtest.h>

#include "framework/cx_common/date.h"

namespace sources::obs {
namespace {

// The published strings to sign of the service's header signature.
TEST(OBSScheme, PublishedStringsToSign) {
  struct Case {
    std::string method;
    fennic::Headers headers;
    std::string resource;
    std::string wantString;
  };
  // The third case has no Date header, so the date line stays empty and the time is signed among
  // the x-obs- headers, its name in lower case.
  const std::vector<Case> cases = {
      {"GET", {{"Date", "Sat, 12 Oct 2015 08:12:38 GMT"}}, "/bucket/object.txt",
       "GET\n\n\nSat, 12 Oct 2015 08:12:38 GMT\n/bucket/object.txt"},
      {"PUT", {{"Content-Type", "text/plain"}, {"Date", "Mon, 14 Oct 2015 12:08:34 GMT"}, {"x-obs-acl", "public-read"}},
       "/bucket/object.txt",
       "PUT\n\ntext/plain\nMon, 14 Oct 2015 12:08:34 GMT\nx-obs-acl:public-read\n/bucket/object.txt"},
      {"PUT", {{"Content-MD5", "I5pU0r4+sgO9Emgl1KMQUg=="}, {"X-Obs-Date", "Tue, 15 Oct 2015 07:20:09 GMT"}},
       "/bucket/object.txt",
       "PUT\nI5pU0r4+sgO9Emgl1KMQUg==\n\n\nx-obs-date:Tue, 15 Oct 2015 07:20:09 GMT\n/bucket/object.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantString);
    EXPECT_EQ(common::HeaderStringToSign(c.method, c.headers, OBSScheme().headerPrefixes, c.resource), c.wantString);
  }
}

// The service signs the key in the URL's encoding.
TEST(OBSScheme, ResourceOfAKey) {
  // The raw key is encoded once: "%" becomes "%25", while "~" and the "/" inside the key stay.
  EXPECT_EQ(common::HeaderResource(OBSScheme(), "b", "dir/a b+~%.txt"), "/b/dir/a%20b%2B~%25.txt");
}

}  // namespace
}  // namespace sources::obs

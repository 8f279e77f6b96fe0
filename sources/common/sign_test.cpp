/*
 * Checks the header signature, the signed resource and Base64 decoding against tables of fixed
 * inputs. The signature test feeds headers and a ready resource to HeaderStringToSign, then passes
 * the resulting string through HmacSha1 and Base64. SignHeader is not called, since it would
 * replace the Date values that the expected signatures depend on.
 */
#include "sources/common/sign.h"

#include <gtest/gtest.h>

namespace sources::common {
namespace {

// The header signature's string and HMAC against the published S3 version-2 examples, signed
// with their own prefix (the services' own examples are in their packages).
TEST(HeaderSignature, PublishedStringsAndSignatures) {
  // One request with the exact string to sign and the signature expected for it.
  struct Case {
    std::string method;
    fennic::Headers headers;
    std::vector<std::string_view> prefixes;
    std::string resource;
    std::string wantString;
    std::string secret;     // empty: no published signature
    std::string wantSig;
  };
  const std::string aws = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  // The cases cover absent headers, which leave empty lines, a subresource in the resource, and a
  // request with no Date whose x-amz-date is signed as a prefixed header. The upload with metadata
  // also shows a "content-type" found under another case, names sorted, and two values of one name
  // joined by a comma.
  const std::vector<Case> cases = {
      {"GET", {{"Date", "Tue, 27 Mar 2007 19:36:42 +0000"}}, {"x-amz-"}, "/awsexamplebucket1/photos/puppy.jpg",
       "GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/awsexamplebucket1/photos/puppy.jpg", aws, "qgk2+6Sv9/oM7G3qLEjTH1a1l1g="},
      {"PUT", {{"Content-Type", "image/jpeg"}, {"Date", "Tue, 27 Mar 2007 21:15:45 +0000"}}, {"x-amz-"},
       "/johnsmith/photos/puppy.jpg", "PUT\n\nimage/jpeg\nTue, 27 Mar 2007 21:15:45 +0000\n/johnsmith/photos/puppy.jpg",
       aws, "MyyxeRY7whkBe+bq8fHCL/2kKUg="},
      {"GET", {{"Date", "Tue, 27 Mar 2007 19:44:46 +0000"}}, {"x-amz-"}, "/johnsmith/?acl",
       "GET\n\n\nTue, 27 Mar 2007 19:44:46 +0000\n/johnsmith/?acl", aws, "c2WLPFtWHVgbEmeEG93a4cG37dM="},
      {"PUT",
       {{"Date", "Tue, 27 Mar 2007 21:06:08 +0000"},
        {"x-amz-acl", "public-read"},
        {"content-type", "application/x-download"},
        {"Content-MD5", "4gJE4saaMU4BqNR0kLY+lw=="},
        {"X-Amz-Meta-ReviewedBy", "joe@johnsmith.net"},
        {"X-Amz-Meta-ReviewedBy", "jane@johnsmith.net"},
        {"X-Amz-Meta-FileChecksum", "0x02661779"},
        {"X-Amz-Meta-ChecksumAlgorithm", "crc32"}},
       {"x-amz-"},
       "/static.johnsmith.net/db-backup.dat.gz",
       "PUT\n4gJE4saaMU4BqNR0kLY+lw==\napplication/x-download\nTue, 27 Mar 2007 21:06:08 +0000\nx-amz-acl:public-read\n"
       "x-amz-meta-checksumalgorithm:crc32\nx-amz-meta-filechecksum:0x02661779\n"
       "x-amz-meta-reviewedby:joe@johnsmith.net,jane@johnsmith.net\n/static.johnsmith.net/db-backup.dat.gz",
       aws, "ilyl83RwaSoYIEdixDQcA4OnAnc="},
      {"DELETE", {{"x-amz-date", "Tue, 27 Mar 2007 21:20:26 +0000"}}, {"x-amz-"}, "/johnsmith/photos/puppy.jpg",
       "DELETE\n\n\n\nx-amz-date:Tue, 27 Mar 2007 21:20:26 +0000\n/johnsmith/photos/puppy.jpg", aws,
       "R4dJ53KECjStyBO5iTBJZ4XVOaI="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantString);
    const std::string s = HeaderStringToSign(c.method, c.headers, c.prefixes, c.resource);
    // The string is compared apart from the signature, so when just the second check fails the
    // cause lies in the HMAC or the Base64.
    EXPECT_EQ(s, c.wantString);
    if (!c.secret.empty()) {
      EXPECT_EQ(Base64(HmacSha1(c.secret, s)), c.wantSig);
    }
  }
}

// "k 1" shows the difference between the modes: the space stays in the plain one and becomes "%20"
// in the encoded one, while "/" inside a key is kept. An empty key leaves the bucket with its
// closing slash.
TEST(HeaderSignature, ResourceWithAndWithoutBucket) {
  const HeaderScheme plain{"P", {"x-p-"}, false}, encoded{"E", {"x-e-"}, true};
  EXPECT_EQ(HeaderResource(plain, "b", "k 1"), "/b/k 1");
  EXPECT_EQ(HeaderResource(encoded, "b", "d/k 1"), "/b/d/k%201");
  EXPECT_EQ(HeaderResource(encoded, "", "k 1"), "/k%201");
  EXPECT_EQ(HeaderResource(plain, "b", ""), "/b/");
}

// The refused inputs cover a missing pad, a pad too early or too many, a blank, characters outside
// the alphabet and the empty string.
TEST(Base64Decode, StrictForms) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"aGVsbG8=", true, "hello"}, {"aGk=", true, "hi"},   {"aGVs", true, "hel"}, {"aGk", false, ""},
      {"a=Gk", false, ""},         {"aG k", false, ""},    {"", false, ""},        {"aGk==", false, ""},
      {"!!!!", false, ""},         {"Zg==", true, "f"},    {"Z===", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = DecodeBase64(c.in);
    EXPECT_EQ(d.has_value(), c.ok);
    // The decoded text is read just when there is one, so a wrong refusal is reported above
    // without touching an empty result.
    if (c.ok && d) {
      EXPECT_EQ(*d, c.out);
    }
  }
}

}  // namespace
}  // namespace sources::common

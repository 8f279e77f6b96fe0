/*
 * Checks three signing schemes and the strict Base64 decoder against fixed texts, with fixed times
 * so that the answers do not change from run to run. Where a signature is known, the string to
 * sign is compared as well, so a mismatch shows whether the text or the HMAC went wrong.
 * SignHeader and SignBce write into the request, so their tests read Date, x-bce-date and
 * Authorization back from it, while the Shared Key tests stop at the string to sign. Requests
 * given no method are expected to sign as GET.
 */
#include "lister/pkg/lister/cloudsign/cloudsign.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "framework/cx_common/date.h"

namespace lister::lister::cloudsign {
namespace {

// The parse result is dereferenced unchecked, so pass well-formed RFC 3339 literals.
cx_common::WallTime At(const char* rfc3339) { return *cx_common::ParseRFC3339(rfc3339); }

// The header signature's string and HMAC against the published examples of the three services
// that share its structure (the S3 version-2 examples with their own prefix, the OSS example
// signed end to end, the OBS strings to sign).
TEST(HeaderSignature, PublishedStringsAndSignatures) {
  // Each row carries its own prefixes, so one loop covers the x-amz- headers and the OBS ones.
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
  // The row with two X-Amz-Meta-ReviewedBy headers pins several rules at once: names are
  // lower-cased and sorted, but repeated values keep the order sent, joe before jane. In the
  // DELETE row no Date header is set, so the Date line stays empty and x-amz-date appears among
  // the service's headers instead.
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
      {"GET", {{"Date", "Sat, 12 Oct 2015 08:12:38 GMT"}}, OBSScheme().headerPrefixes, "/bucket/object.txt",
       "GET\n\n\nSat, 12 Oct 2015 08:12:38 GMT\n/bucket/object.txt", "", ""},
      {"PUT", {{"Content-Type", "text/plain"}, {"Date", "Mon, 14 Oct 2015 12:08:34 GMT"}, {"x-obs-acl", "public-read"}},
       OBSScheme().headerPrefixes, "/bucket/object.txt",
       "PUT\n\ntext/plain\nMon, 14 Oct 2015 12:08:34 GMT\nx-obs-acl:public-read\n/bucket/object.txt", "", ""},
      {"PUT", {{"Content-MD5", "I5pU0r4+sgO9Emgl1KMQUg=="}, {"X-Obs-Date", "Tue, 15 Oct 2015 07:20:09 GMT"}},
       OBSScheme().headerPrefixes, "/bucket/object.txt",
       "PUT\nI5pU0r4+sgO9Emgl1KMQUg==\n\n\nx-obs-date:Tue, 15 Oct 2015 07:20:09 GMT\n/bucket/object.txt", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantString);
    const std::string s = HeaderStringToSign(c.method, c.headers, c.prefixes, c.resource);
    EXPECT_EQ(s, c.wantString);
    // The HMAC runs over the string just built, so a wrong string fails both checks; rows without
    // a secret stop at the string.
    if (!c.secret.empty()) {
      EXPECT_EQ(Base64(HmacSha1(c.secret, s)), c.wantSig);
    }
  }
}

TEST(HeaderSignature, PublishedOSSRequestSignedEndToEnd) {
  fennic::Request req;
  req.method = "PUT";
  req.url = "https://oss-example.oss-cn-hangzhou.aliyuncs.com/nelson";
  req.headers.Set("Content-Md5", "ODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=");
  req.headers.Set("Content-Type", "text/html");
  req.headers.Set("X-OSS-Meta-Author", "foo@bar.com");
  req.headers.Set("X-OSS-Magic", "abracadabra");
  // The resource is handed over ready-made: the bucket sits in the host of this URL, yet the
  // signed path must read /oss-example/nelson.
  const std::string s = SignHeader(req, OSSScheme(), "44CF9590006BF252F707", "OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV",
                                   "/oss-example/nelson", At("2005-11-17T18:49:58Z"));
  // X-OSS-Magic was set after X-OSS-Meta-Author but sorts before it.
  EXPECT_EQ(s,
            "PUT\nODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=\ntext/html\nThu, 17 Nov 2005 18:49:58 GMT\n"
            "x-oss-magic:abracadabra\nx-oss-meta-author:foo@bar.com\n/oss-example/nelson");
  EXPECT_EQ(req.headers.Get("Date"), "Thu, 17 Nov 2005 18:49:58 GMT");
  EXPECT_EQ(req.headers.Get("Authorization"), "OSS 44CF9590006BF252F707:26NBxoKdsyly4EDv6inkoDft/yA=");
}

// No object signature of this service is published: the answer is computed here from its
// published formula with OpenSSL directly, apart from the signer's own code.
TEST(HeaderSignature, UFileListingAgainstItsFormula) {
  fennic::Request req;
  req.url = "https://bkt.cn-bj.ufileos.com/?listobjects&prefix=a";
  // The blanks around t1 must be gone from the signed line.
  req.headers.Set("X-Ucloud-Trace", " t1 ");
  // The query is left out of the resource, so listobjects and prefix=a do not appear in the string
  // to sign.
  const std::string sts = SignHeader(req, UFileScheme(), "pub", "priv", "/bkt/", At("2024-01-02T03:04:05Z"));
  const std::string want = "GET\n\n\nTue, 02 Jan 2024 03:04:05 GMT\nx-ucloud-trace:t1\n/bkt/";
  EXPECT_EQ(sts, want);
  // An SHA-1 MAC is 20 bytes, which Base64 turns into 28 characters; EVP_EncodeBlock adds a
  // closing NUL, so 29 of the 32 bytes of b64 are used.
  unsigned char mac[20];
  unsigned int len = 0;
  HMAC(EVP_sha1(), "priv", 4, reinterpret_cast<const unsigned char*>(want.data()), want.size(), mac, &len);
  unsigned char b64[32] = {};
  EVP_EncodeBlock(b64, mac, static_cast<int>(len));
  // Building the string from a bare pointer relies on that closing NUL.
  EXPECT_EQ(req.headers.Get("Authorization"), "UCloud pub:" + std::string(reinterpret_cast<char*>(b64)));
}

TEST(BceSignature, PublishedExampleWithDefaultAndNamedHeaders) {
  // Signing changes the request, so each block below starts from a fresh one. The Date header
  // names the same instant as the signing time, 16:23:49 at +0800 being 08:23:49Z, and must stay
  // out of the default signed set.
  auto make = [] {
    fennic::Request req;
    req.method = "PUT";
    req.url = "http://bj.bcebos.com/v1/test/myfolder/readme.txt?partNumber=9&uploadId=a44cc9bab11cbd156984767aad637851";
    req.headers.Set("Host", "bj.bcebos.com");
    req.headers.Set("Date", "Mon, 27 Apr 2015 16:23:49 +0800");
    req.headers.Set("Content-Type", "text/plain");
    req.headers.Set("Content-Length", "8");
    req.headers.Set("Content-Md5", "NFzcPqhviddjRNnSOGo4rw==");
    return req;
  };
  const auto when = At("2015-04-27T08:23:49Z");
  // Parentheses matter here: braces would pick the initializer list and give two characters
  // instead of 32.
  const std::string ak(32, 'a'), sk(32, 'b');
  {
    fennic::Request req = make();
    BceSignature sig = SignBce(req, ak, sk, when);
    EXPECT_EQ(req.headers.Get("x-bce-date"), "2015-04-27T08:23:49Z");
    EXPECT_EQ(sig.signingKey, "1d5ce5f464064cbee060330d973218821825ac6952368a482a592e6615aef479");
    // Header values are percent-encoded, so "==" becomes %3D%3D and the slash in text/plain
    // becomes %2F, while the slashes of the path stay.
    EXPECT_EQ(sig.canonicalRequest,
              "PUT\n/v1/test/myfolder/readme.txt\npartNumber=9&uploadId=a44cc9bab11cbd156984767aad637851\n"
              "content-length:8\ncontent-md5:NFzcPqhviddjRNnSOGo4rw%3D%3D\ncontent-type:text%2Fplain\n"
              "host:bj.bcebos.com\nx-bce-date:2015-04-27T08%3A23%3A49Z");
    // The empty place between the last two slashes is where signed header names would stand.
    EXPECT_EQ(req.headers.Get("Authorization"),
              "bce-auth-v1/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/2015-04-27T08:23:49Z/1800//"
              "d74a04362e6a848f5b39b15421cb449427f419c95a480fd6b8cf9fc783e2999e");
  }
  {
    fennic::Request req = make();
    // The names are given unsorted and in mixed case; the authorization must list them as
    // host;x-bce-date.
    SignBce(req, ak, sk, when, kBceExpirationSeconds, {"x-bce-date", "Host"});
    EXPECT_EQ(req.headers.Get("Authorization"),
              "bce-auth-v1/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/2015-04-27T08:23:49Z/1800/host;x-bce-date/"
              "1b8de5a23a56eef657c69f94c621e7acd227d049a4ba577f537d5e5cebf0cf32");
  }
}

TEST(BceSignature, QueryItemsSortedAsWholeTextsAndEncoded) {
  fennic::Request req;
  // Sorting whole items differs from sorting names: "0" and "1" come before "=", so text10=test
  // precedes text1=..., and text= comes last. By name alone the order would be text, text1,
  // text10. The authorization item is dropped from the canonical query, and the escapes already in
  // the URL must not be encoded twice.
  req.url = "https://b.bj.bcebos.com/%E6%B5%8B?text10=test&text1=%E6%B5%8B%E8%AF%95&text=&authorization=x";
  // No Host header is set, so the signed host value has to come from the URL.
  BceSignature sig = SignBce(req, "ak", "sk", At("2020-01-01T00:00:00Z"), kBceExpirationSeconds, {"host"});
  EXPECT_EQ(sig.canonicalRequest, "GET\n/%E6%B5%8B\ntext10=test&text1=%E6%B5%8B%E8%AF%95&text=\nhost:b.bj.bcebos.com");
}

TEST(SharedKey, PublishedStringToSign) {
  fennic::Request req;
  req.url = "https://myaccount.blob.core.windows.net/mycontainer?restype=container&comp=metadata&timeout=20";
  req.headers.Set("x-ms-version", "2015-02-21");
  req.headers.Set("x-ms-date", "Fri, 26 Jun 2015 23:39:12 GMT");
  // A length of 0 must sign as an empty line, not as "0".
  req.headers.Set("Content-Length", "0");
  auto s = SharedKeyStringToSign(req, "myaccount");
  // Stops the test here on failure, since the next check dereferences the result.
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(*s,
            "GET\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:Fri, 26 Jun 2015 23:39:12 GMT\nx-ms-version:2015-02-21\n"
            "/myaccount/mycontainer\ncomp:metadata\nrestype:container\ntimeout:20");
}

TEST(SharedKey, RepeatedQueryValuesSortedAndDecoded) {
  fennic::Request req;
  // The path already starts with the account name, and the account is still put before it, giving
  // /acct/acct/c. Prefix is lower-cased and its value decoded to "dir/a b"; the two include values
  // are sorted into metadata,tags.
  req.url = "http://127.0.0.1:1/acct/c?Prefix=dir%2Fa%20b&include=tags&include=metadata";
  req.headers.Set("X-MS-Meta-Name", "  a   b ");
  auto s = SharedKeyStringToSign(req, "acct");
  ASSERT_TRUE(s);
  // Twelve newlines after GET end the verb line and eleven empty header lines.
  EXPECT_EQ(*s, std::string(12, '\n').insert(0, "GET") + "x-ms-meta-name:a b\n/acct/acct/c\ninclude:metadata,tags\nprefix:dir/a b");
}

TEST(Base64Decode, StrictForms) {
  // Padding must be exact: "aGVs" needs none for its three bytes, "aGk" lacks one, "aGk==" has one
  // too many, and "Z===" leaves a single character, whose 6 bits cannot make a byte. Empty input
  // is refused too.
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
    // The value is read only when decoding succeeded; a wrong outcome has already been reported
    // above.
    if (c.ok && d) {
      EXPECT_EQ(*d, c.out);
    }
  }
}

}  // namespace
}  // namespace lister::lister::cloudsign

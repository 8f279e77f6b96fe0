#include "testing/vabo/auth.h"

#include <gtest/gtest.h>

#include <functional>

namespace testing::vabo {
namespace {

constexpr int64_t kNow = 1700000100;
constexpr const char* kKeyTime = "1700000000;1700003600";

SignedRequest SampleRequest() {
  SignedRequest r;
  r.method = "PUT";
  r.decoded_path = "/a/b c.txt";
  r.raw_query = "partNumber=1&uploadId=abc";
  r.headers = {{"Host", "bk-1250000000.vabo.ap-x.example.com"},
               {"Content-Length", "5"},
               {"x-vabo-meta-Tag", "V*1"},
               {"User-Agent", "not signed"}};
  return r;
}

// Computed apart from this code (HMAC-SHA1 by the signing rules, in another language) for the
// sample request signed by "AKIDtest" / "secret-key" over kKeyTime.
constexpr const char* kSampleSignature = "e5399d5fa958d9e20f3168d575b2a10f69e7fb6a";

std::string Authorization(const std::string& ak, const std::string& header_list, const std::string& param_list,
                          const std::string& signature, const std::string& times = kKeyTime) {
  return "q-sign-algorithm=sha1&q-ak=" + ak + "&q-sign-time=" + times + "&q-key-time=" + times +
         "&q-header-list=" + header_list + "&q-url-param-list=" + param_list + "&q-signature=" + signature;
}

void Sign(SignedRequest& r) {
  r.headers.emplace_back("Authorization",
                         Authorization("AKIDtest", "content-length;host;x-vabo-meta-tag", "partnumber;uploadid",
                                       kSampleSignature));
}

TEST(Verifier, PiecesOfTheSampleSignature) {
  std::string list;
  EXPECT_EQ(Verifier::FormatParameters("partNumber=1&uploadId=abc", &list), "partnumber=1&uploadid=abc");
  EXPECT_EQ(list, "partnumber;uploadid");
  EXPECT_EQ(Verifier::FormatParameters("uploads", &list), "uploads=");
  EXPECT_EQ(list, "uploads");
  EXPECT_EQ(Verifier::FormatParameters("", &list), "");
  EXPECT_EQ(list, "");
  bool all = false;
  SignedRequest r = SampleRequest();
  r.headers.emplace_back("X-Vabo-Meta-Tag", "A");  // a second value of one field
  EXPECT_EQ(Verifier::FormatHeaders(r, {"host", "x-vabo-meta-tag", "x-vabo-meta-tag"}, &list, &all),
            "host=bk-1250000000.vabo.ap-x.example.com&x-vabo-meta-tag=A&x-vabo-meta-tag=V%2A1");
  EXPECT_TRUE(all);
  EXPECT_EQ(list, "host;x-vabo-meta-tag;x-vabo-meta-tag");
}

TEST(Verifier, AcceptsTheKnownSignature) {
  Verifier v({{"other", "x"}, {"AKIDtest", "secret-key"}}, 0);
  SignedRequest r = SampleRequest();
  Sign(r);
  EXPECT_EQ(v.Check(r, kNow), std::nullopt);
}

TEST(Verifier, NoCredentialsAcceptsUnsigned) {
  Verifier v({}, 0);
  EXPECT_FALSE(v.Enabled());
  EXPECT_EQ(v.Check(SampleRequest(), kNow), std::nullopt);
}

TEST(Verifier, RefusesTamperedOrWrongRequests) {
  struct Case {
    const char* name;
    std::function<void(SignedRequest&, int64_t&)> change;
    const char* code;
  } cases[] = {
      {"unsigned", [](SignedRequest& r, int64_t&) { r.headers.pop_back(); }, "AccessDenied"},
      {"other path", [](SignedRequest& r, int64_t&) { r.decoded_path = "/a/b c.txT"; }, "SignatureDoesNotMatch"},
      {"other method", [](SignedRequest& r, int64_t&) { r.method = "POST"; }, "SignatureDoesNotMatch"},
      {"other query value", [](SignedRequest& r, int64_t&) { r.raw_query = "partNumber=2&uploadId=abc"; },
       "SignatureDoesNotMatch"},
      {"extra query parameter", [](SignedRequest& r, int64_t&) { r.raw_query += "&x=1"; }, "SignatureDoesNotMatch"},
      {"signed header changed", [](SignedRequest& r, int64_t&) { r.headers[1].second = "6"; }, "SignatureDoesNotMatch"},
      {"signed header removed", [](SignedRequest& r, int64_t&) { r.headers.erase(r.headers.begin() + 2); },
       "SignatureDoesNotMatch"},
      {"unsigned header changed is fine", [](SignedRequest& r, int64_t&) { r.headers[3].second = "other"; }, ""},
      {"expired", [](SignedRequest&, int64_t& now) { now = 1700003601; }, "RequestTimeTooSkewed"},
      {"not yet valid", [](SignedRequest&, int64_t& now) { now = 1699999999; }, "RequestTimeTooSkewed"},
      {"unknown secret id",
       [](SignedRequest& r, int64_t&) {
         r.headers.back().second = Authorization("nobody", "content-length;host;x-vabo-meta-tag",
                                                 "partnumber;uploadid", kSampleSignature);
       },
       "InvalidAccessKeyId"},
      {"malformed", [](SignedRequest& r, int64_t&) { r.headers.back().second = "q-sign-algorithm=sha1&junk"; },
       "AccessDenied"},
      {"wrong algorithm",
       [](SignedRequest& r, int64_t&) {
         auto& a = r.headers.back().second;
         a.replace(a.find("sha1"), 4, "sha2");
       },
       "AccessDenied"},
      {"two authorization fields", [](SignedRequest& r, int64_t&) { r.headers.push_back(r.headers.back()); },
       "AccessDenied"},
  };
  Verifier v({{"AKIDtest", "secret-key"}}, 0);
  for (const auto& c : cases) {
    SignedRequest r = SampleRequest();
    Sign(r);
    int64_t now = kNow;
    c.change(r, now);
    auto got = v.Check(r, now);
    if (std::string(c.code).empty()) {
      EXPECT_EQ(got, std::nullopt) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->code, c.code) << c.name;
    }
  }
}

TEST(Verifier, WrongSecretKeyIsRefused) {
  Verifier v({{"AKIDtest", "another-key"}}, 0);
  SignedRequest r = SampleRequest();
  Sign(r);
  auto got = v.Check(r, kNow);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->code, "SignatureDoesNotMatch");
  EXPECT_EQ(got->message.find("another-key"), std::string::npos);
}

TEST(Verifier, SkewWidensTheWindow) {
  Verifier v({{"AKIDtest", "secret-key"}}, 60);
  SignedRequest r = SampleRequest();
  Sign(r);
  EXPECT_EQ(v.Check(r, 1700003600 + 60), std::nullopt);
  EXPECT_TRUE(v.Check(r, 1700003600 + 61).has_value());
}

}  // namespace
}  // namespace testing::vabo

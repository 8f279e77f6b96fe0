/*
 * Each test hands a Verifier a request built by hand and compares the answer with a signature
 * computed beforehand. The usual path is to build a request, attach a fixed Authorization value,
 * change one thing afterwards and see which code Check returns, so a refusal shows that the
 * changed part is covered. The first tests use the public form, the InternalForm ones a request on
 * which the two forms differ, and the last ones carry the signature in the query. Since the
 * signatures are constants, changing a signed field, the key, the times or a list in the fixtures
 * means computing them again.
 */
#include "testing/vabo/auth.h"

#include <gtest/gtest.h>

#include <functional>

namespace testing_vabo {
namespace {

// 100 seconds into the window of kKeyTime and 3500 before its end, so a check at this time passes
// even with a skew of 0.
constexpr int64_t kNow = 1700000100;
// Start and end in Unix seconds, one hour apart. The signatures below were computed over this
// exact text, so it cannot change alone.
constexpr const char* kKeyTime = "1700000000;1700003600";

// The upper-case letters in "partNumber" and "x-vabo-meta-Tag", the blank in the path and the "*"
// in a value make the request depend on lower-casing and escaping, not just on joining text.
SignedRequest SampleRequest() {
  SignedRequest r;
  r.method = "PUT";
  r.decoded_path = "/a/b c.txt";
  r.raw_query = "partNumber=1&uploadId=abc";
  // The order matters to the tests: the tampering cases reach Content-Length as headers[1], the
  // metadata field as headers[2] and User-Agent as headers[3].
  r.headers = {{"Host", "bk-1250000000.vabo.ap-x.example.com"},
               {"Content-Length", "5"},
               {"x-vabo-meta-Tag", "V*1"},
               {"User-Agent", "not signed"}};
  return r;
}

// Computed apart from this code (HMAC-SHA1 by the signing rules, in another language) for the
// sample request signed by "AKIDtest" / "secret-key" over kKeyTime.
constexpr const char* kSampleSignature = "e5399d5fa958d9e20f3168d575b2a10f69e7fb6a";

// The lists are taken as given and not derived from a request, so a test can announce a list that
// does not fit what it sends. They must come lower-cased, sorted and joined by ";" for a request
// that should pass.
std::string Authorization(const std::string& ak, const std::string& header_list, const std::string& param_list,
                          const std::string& signature, const std::string& times = kKeyTime) {
  return "q-sign-algorithm=sha1&q-ak=" + ak + "&q-sign-time=" + times + "&q-key-time=" + times +
         "&q-header-list=" + header_list + "&q-url-param-list=" + param_list + "&q-signature=" + signature;
}

// Authorization is appended last, which the cases rely on when they use headers.back() or
// pop_back(). User-Agent is left out of the header list, so its value may change without breaking
// the signature.
void Sign(SignedRequest& r) {
  r.headers.emplace_back("Authorization", Authorization("AKIDtest", "content-length;host;x-vabo-meta-tag",
                                                        "partnumber;uploadid", kSampleSignature));
}

TEST(Verifier, PiecesOfTheSampleSignature) {
  std::string list;
  EXPECT_EQ(Verifier::FormatParameters("partNumber=1&uploadId=abc", &list), "partnumber=1&uploadid=abc");
  EXPECT_EQ(list, "partnumber;uploadid");
  // A parameter without "=" is still signed with one, as a name with an empty value.
  EXPECT_EQ(Verifier::FormatParameters("uploads", &list), "uploads=");
  EXPECT_EQ(list, "uploads");
  EXPECT_EQ(Verifier::FormatParameters("", &list), "");
  EXPECT_EQ(list, "");
  bool all = false;
  SignedRequest r = SampleRequest();
  // This value arrives last but is expected first: "A" comes before "V%2A1", so fields of one name
  // do not keep their order of arrival. The name is asked for twice, and listed twice, once for
  // each value.
  r.headers.emplace_back("X-Vabo-Meta-Tag", "A");  // a second value of one field
  EXPECT_EQ(Verifier::FormatHeaders(r, {"host", "x-vabo-meta-tag", "x-vabo-meta-tag"}, &list, &all),
            "host=bk-1250000000.vabo.ap-x.example.com&x-vabo-meta-tag=A&x-vabo-meta-tag=V%2A1");
  EXPECT_TRUE(all);
  EXPECT_EQ(list, "host;x-vabo-meta-tag;x-vabo-meta-tag");
}

TEST(Verifier, AcceptsTheKnownSignature) {
  // The matching credential stands second, so the lookup has to go past an entry with another id.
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
  // `change` runs after signing, so the signature stays that of the untouched request. It gets the
  // clock by reference too, which lets the time cases move `now` one second outside the window and
  // leave the request alone. An empty `code` means the request must still be accepted.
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
         // The signature and lists stay as they were and only the id differs, so the refusal must
         // come from the lookup and have its own code, not that of a mismatch.
         r.headers.back().second =
             Authorization("nobody", "content-length;host;x-vabo-meta-tag", "partnumber;uploadid", kSampleSignature);
       },
       "InvalidAccessKeyId"},
      {"malformed", [](SignedRequest& r, int64_t&) { r.headers.back().second = "q-sign-algorithm=sha1&junk"; },
       "AccessDenied"},
      {"wrong algorithm",
       [](SignedRequest& r, int64_t&) {
         // The value starts with "q-sign-algorithm=sha1", so the first "sha1" found is the
         // algorithm's and the rest of the value stays intact.
         auto& a = r.headers.back().second;
         a.replace(a.find("sha1"), 4, "sha2");
       },
       "AccessDenied"},
      {"two authorization fields", [](SignedRequest& r, int64_t&) { r.headers.push_back(r.headers.back()); },
       "AccessDenied"},
  };
  Verifier v({{"AKIDtest", "secret-key"}}, 0);
  for (const auto& c : cases) {
    // Built and signed anew for each case, so that one case's change does not leak into the next.
    SignedRequest r = SampleRequest();
    Sign(r);
    int64_t now = kNow;
    c.change(r, now);
    auto got = v.Check(r, now);
    if (std::string(c.code).empty()) {
      EXPECT_EQ(got, std::nullopt) << c.name;
    } else {
      // Stops the test when nothing was refused, since the next line reads through the optional.
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->code, c.code) << c.name;
    }
  }
}

TEST(Verifier, WrongSecretKeyIsRefused) {
  // The id is known, so the lookup succeeds and only the computed signature can differ.
  Verifier v({{"AKIDtest", "another-key"}}, 0);
  SignedRequest r = SampleRequest();
  Sign(r);
  auto got = v.Check(r, kNow);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->code, "SignatureDoesNotMatch");
  // A refusal must not reveal the secret key the verifier was configured with.
  EXPECT_EQ(got->message.find("another-key"), std::string::npos);
}

TEST(Verifier, SkewWidensTheWindow) {
  Verifier v({{"AKIDtest", "secret-key"}}, 60);
  SignedRequest r = SampleRequest();
  Sign(r);
  // The end of the window is inclusive: 1700003600 plus a skew of 60 still passes at 1700003660,
  // and 1700003661 is refused.
  EXPECT_EQ(v.Check(r, 1700003600 + 60), std::nullopt);
  EXPECT_TRUE(v.Check(r, 1700003600 + 61).has_value());
}

// ---- the internal endpoints' form ---------------------------------------------------------------

// One request signed both ways. Its path, query and metadata names are chosen where the two forms
// part: blanks and "()*" in the path, a query name and a field name with upper-case letters (the
// internal lists are ordered by the names as held), a blank and a "*" in values.
SignedRequest MixedRequest() {
  SignedRequest r;
  r.method = "PUT";
  r.decoded_path = "/a b/c(1)*.txt";
  r.raw_query = "uploadId=abc&partNumber=1&Prefix=x%20y";
  // "X-Vabo-Meta-Foo" sorts before "x-vabo-meta-bar" as held, because "X" is a lower byte than
  // "x", but after it once lower-cased. HeaderListMustBeTheInternalSet uses headers[3] and
  // headers[4] by position, so keep the order.
  r.headers = {{"Host", "bkt-1250000000.vb.internal"},
               {"Content-Length", "5"},
               {"X-Vabo-Meta-Foo", "V*1"},
               {"x-vabo-meta-bar", "b r"},
               {"User-Agent", "not signed"}};
  return r;
}
// Both lists are sorted by the lower-cased names, and both forms announce them like this. Only the
// order inside the internal format string differs.
constexpr const char* kMixedHeaderList = "content-length;host;x-vabo-meta-bar;x-vabo-meta-foo";
constexpr const char* kMixedParamList = "partnumber;prefix;uploadid";
// Computed apart from this code, from the signing rules of each form, for "AKIDtest" /
// "secret-key" over kKeyTime.
constexpr const char* kMixedInternalSignature = "a7af2da04c3c7fe6b86fe3029517cfd4dc05383b";
// Made for the same request, times and lists as the internal one, so the two differ through
// canonicalisation alone.
constexpr const char* kMixedPublicSignature = "d6bc59da839696af1f1ad3632fea1e63812e7ad1";

// Any signature may be given, so the same request can carry that of either form or one that fits
// neither.
SignedRequest SignedMixed(const char* signature) {
  SignedRequest r = MixedRequest();
  r.headers.emplace_back("Authorization", Authorization("AKIDtest", kMixedHeaderList, kMixedParamList, signature));
  return r;
}

TEST(InternalForm, PiecesOfTheMixedRequest) {
  // The "/" stays while the blank, the parentheses and the "*" are escaped in lower-case hex. The
  // next path shows that a character of three UTF-8 bytes becomes three escapes.
  EXPECT_EQ(Verifier::InternalPath("/a b/c(1)*.txt"), "/a%20b/c%281%29%2a.txt");
  EXPECT_EQ(Verifier::InternalPath("/\xe4\xb8\xad"), "/%e4%b8%ad");
  std::string list;
  // "Prefix" leads the text because "P" sorts before "p" and "u", and the names are lower-cased
  // only after ordering. The list is ordered by the lower-cased names instead, so it starts with
  // "partnumber".
  EXPECT_EQ(Verifier::InternalFormatParameters("uploadId=abc&partNumber=1&Prefix=x%20y", &list),
            "prefix=x%20y&partnumber=1&uploadid=abc");
  EXPECT_EQ(list, kMixedParamList);
  EXPECT_EQ(Verifier::InternalFormatParameters("uploads", &list), "uploads=");
  EXPECT_EQ(list, "uploads");
  bool all = false;
  EXPECT_EQ(Verifier::InternalFormatHeaders(
                MixedRequest(), {"content-length", "host", "x-vabo-meta-bar", "x-vabo-meta-foo"}, &list, &all),
            "content-length=5&host=bkt-1250000000.vb.internal&x-vabo-meta-foo=V%2a1&x-vabo-meta-bar=b%20r");
  EXPECT_TRUE(all);
  EXPECT_EQ(list, kMixedHeaderList);
  // Pins the size of the table, so adding or dropping a signed name has to be repeated here.
  EXPECT_EQ(Verifier::InternalSignedNames().size(), 22u);
}

TEST(InternalForm, EachFormAcceptsOnlyItsOwnSignature) {
  struct Case {
    const char* name;
    SigningForm form;
    const char* signature;
    bool accepted;
  } cases[] = {
      {"internal under internal", SigningForm::Internal, kMixedInternalSignature, true},
      {"public under internal", SigningForm::Internal, kMixedPublicSignature, false},
      {"public under public", SigningForm::Public, kMixedPublicSignature, true},
      {"internal under public", SigningForm::Public, kMixedInternalSignature, false},
      {"internal under either", SigningForm::Either, kMixedInternalSignature, true},
      {"public under either", SigningForm::Either, kMixedPublicSignature, true},
      {"neither under either", SigningForm::Either, "0000000000000000000000000000000000000000", false},
  };
  for (const auto& c : cases) {
    Verifier v({{"AKIDtest", "secret-key"}}, 0, c.form);
    auto got = v.Check(SignedMixed(c.signature), kNow);
    if (c.accepted) {
      // The streamed text is evaluated only when the comparison fails, and then `got` holds a
      // refusal to read.
      EXPECT_EQ(got, std::nullopt) << c.name << ": " << got->message;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->code, "SignatureDoesNotMatch") << c.name;
    }
  }
}

TEST(InternalForm, HeaderListMustBeTheInternalSet) {
  struct Case {
    const char* name;
    std::function<void(SignedRequest&)> change;
  } cases[] = {
      // The public form also signs "pic-operations" and "x-ximo-" fields; the internal one does not.
      {"lists a field outside the table",
       [](SignedRequest& r) {
         // Inserting at the front keeps Authorization last for the next line. The field is both
         // sent and listed, and the expected refusal is a signature mismatch.
         r.headers.insert(r.headers.begin(), {"Pic-Operations", "{}"});
         r.headers.back().second = Authorization("AKIDtest",
                                                 "content-length;host;pic-operations;x-vabo-meta-bar;"
                                                 "x-vabo-meta-foo",
                                                 kMixedParamList, kMixedInternalSignature);
       }},
      {"leaves out an x-vabo- field",
       [](SignedRequest& r) {
         // The Authorization value is left as it was, so the new field is received but not listed.
         r.headers.insert(r.headers.begin(), {"X-Vabo-Acl", "private"});
       }},
      {"other path", [](SignedRequest& r) { r.decoded_path = "/a b/c(1)*.TXT"; }},
      {"other metadata value", [](SignedRequest& r) { r.headers[3].second = "b  r"; }},
  };
  Verifier v({{"AKIDtest", "secret-key"}}, 0, SigningForm::Internal);
  for (const auto& c : cases) {
    SignedRequest r = SignedMixed(kMixedInternalSignature);
    c.change(r);
    auto got = v.Check(r, kNow);
    ASSERT_TRUE(got.has_value()) << c.name;
    // A field that must be signed but is not listed is refused before any signature is computed.
    const bool unlisted = std::string(c.name) == "leaves out an x-vabo- field";
    EXPECT_EQ(got->code, unlisted ? "AccessDenied" : "SignatureDoesNotMatch") << c.name;
  }
  // Fields outside the signed set may change freely.
  SignedRequest r = SignedMixed(kMixedInternalSignature);
  // This has to come before the insertion below, which moves User-Agent from index 4 to 5.
  r.headers[4].second = "another agent";
  // Unlike the added "X-Vabo-Acl" above, this field may be present without being listed, as the
  // internal form does not sign it.
  r.headers.insert(r.headers.begin(), {"Pic-Operations", "{}"});
  EXPECT_EQ(v.Check(r, kNow), std::nullopt);
}

TEST(InternalForm, ParsesTheFormNames) {
  EXPECT_EQ(ParseSigningForm("public"), SigningForm::Public);
  EXPECT_EQ(ParseSigningForm("internal"), SigningForm::Internal);
  EXPECT_EQ(ParseSigningForm("either"), SigningForm::Either);
  // Names match exactly, case included, and an empty text yields nullopt, not a default form.
  EXPECT_EQ(ParseSigningForm("Internal"), std::nullopt);
  EXPECT_EQ(ParseSigningForm(""), std::nullopt);
}

}  // namespace
}  // namespace testing_vabo

namespace testing_vabo {
namespace {

// The sample signature carried in the query instead of the header: split into its own
// parameters, or whole in one "sign" parameter.
std::string Escaped(const std::string& text, bool keep_pairs) {
  // With `keep_pairs`, "a=b;c&d" becomes "a=b%3Bc&d" and still splits into parameters. Without it
  // the result is "a%3Db%3Bc%26d", which fits into the value of a single parameter.
  std::string out;
  for (char c : text) {
    if (c == ';') {
      out += "%3B";
    } else if (!keep_pairs && c == '&') {
      out += "%26";
    } else if (!keep_pairs && c == '=') {
      out += "%3D";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

TEST(Verifier, SignatureInTheQuery) {
  // The header test's signature serves unchanged, because the parameters that carry a signature
  // are not themselves part of what is signed.
  const std::string auth =
      Authorization("AKIDtest", "content-length;host;x-vabo-meta-tag", "partnumber;uploadid", kSampleSignature);
  const std::string split = "partNumber=1&uploadId=abc&" + Escaped(auth, true);
  const std::string merged = "partNumber=1&uploadId=abc&sign=" + Escaped(auth, false);
  Verifier v({{"AKIDtest", "secret-key"}}, 0);
  // No `code` means accepted, and `message` is compared only where one is given. An expired
  // signature in the query answers AccessDenied with a fixed message, where the same expiry in the
  // header gives RequestTimeTooSkewed.
  struct Case {
    const char* name;
    std::string query;
    int64_t now;
    std::optional<std::string> code, message;
  } cases[] = {
      {"split", split, kNow, {}, {}},
      {"merged", merged, kNow, {}, {}},
      {"changed value", "partNumber=2&uploadId=abc&" + Escaped(auth, true), kNow, "SignatureDoesNotMatch", {}},
      {"expired", split, 1700003601, "AccessDenied", "Request has expired"},
      {"merged, expired", merged, 1700003601, "AccessDenied", "Request has expired"},
      {"both forms", split + "&sign=x", kNow, "AccessDenied", {}},
      {"missing pair", "partNumber=1&uploadId=abc&q-sign-algorithm=sha1&q-ak=AKIDtest", kNow, "AccessDenied", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedRequest r = SampleRequest();
    r.raw_query = c.query;
    auto got = v.Check(r, c.now);
    if (!c.code) {
      EXPECT_EQ(got, std::nullopt) << got->code << ": " << got->message;
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->code, *c.code) << got->message;
    if (c.message) EXPECT_EQ(got->message, *c.message);
  }
}

TEST(Verifier, TemporaryCredentialsNeedTheirTokenInTheQueryOrHeader) {
  const std::string auth =
      Authorization("AKIDtest", "content-length;host;x-vabo-meta-tag", "partnumber;uploadid", kSampleSignature);
  // The third value makes this a temporary credential, so the sample signature is refused without
  // a token although it matches.
  Verifier v({{"AKIDtest", "secret-key", "tok"}}, 0);
  SignedRequest r = SampleRequest();
  r.raw_query = "partNumber=1&uploadId=abc&" + Escaped(auth, true);
  auto none = v.Check(r, kNow);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->code, "InvalidToken");
  // A token parameter is itself signed, so the sample signature no longer matches; the token
  // check passes and the signature check speaks.
  r.raw_query = "partNumber=1&uploadId=abc&x-vabo-security-token=tok&" + Escaped(auth, true);
  auto signedOver = v.Check(r, kNow);
  ASSERT_TRUE(signedOver);
  EXPECT_EQ(signedOver->code, "SignatureDoesNotMatch");
  // The added parameter spoils the signature here as well, so getting InvalidToken shows that the
  // token is checked before the signature.
  r.raw_query = "partNumber=1&uploadId=abc&x-vabo-security-token=bad&" + Escaped(auth, true);
  auto bad = v.Check(r, kNow);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->code, "InvalidToken");
}

}  // namespace
}  // namespace testing_vabo

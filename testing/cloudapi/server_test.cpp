/*
 * Checks VerifySignature without a server, on a hand-built call whose signature was computed
 * elsewhere, and checks the JSON envelopes that Answer builds. The signature test first accepts
 * the known call, then alters one thing at a time and expects the exact reason returned.
 */
#include "testing/cloudapi/server.h"

#include <gtest/gtest.h>

namespace testing_cloudapi {
namespace {

// A call signed with known values (computed apart, by quenlorcloud/common/testdata/sign_v3.py).
Call KnownCall() {
  // The action is left empty because the signature check does not read it.
  Call c;
  c.method = "POST";
  c.path = "/";
  c.body = R"({"JobId":"job-1","Progress":42})";
  c.headers = {
      {"Host", "dravo.api.example.test"},
      {"Content-Type", "application/json"},
      {"X-HVN-Timestamp", "1551135600"},
      {"Authorization",
       "HALVERN-HMAC-SHA256 Credential=AKIDcxTEST1234567890EXAMPLE/2019-02-25/dravo/halvern_request, "
       "SignedHeaders=content-type;host, Signature=a8a1ac339f06dc225425ee29ee26a84a0aaaee9137f56e46ecb59b6911d1ba11"},
  };
  return c;
}

// Changes only headers that are already there, matching the name exactly; an unknown name would
// leave the call as it was.
void SetHeader(Call& c, const std::string& name, const std::string& value) {
  for (auto& [k, v] : c.headers) {
    if (k == name) v = value;
  }
}

TEST(VerifySignatureTest, AcceptsTheKnownAnswerAndCatchesEachTamper) {
  const std::map<std::string, std::string> secrets = {{"AKIDcxTEST1234567890EXAMPLE", "Sk7yLDO2dAOeiXknaFIeGsM1Dbp7OGM="}};
  EXPECT_EQ(VerifySignature(KnownCall(), secrets, "dravo"), "");

  // One row per change, with the reason text expected for it. Rows for signed content reach the
  // final comparison, while path, date, timestamp and scheme are caught by earlier checks with
  // texts of their own. The missing timestamp ends in a space because the empty value is appended
  // to the message.
  struct Case {
    std::string what;
    std::function<void(Call&)> tamper;
    std::string problem;
  } cases[] = {
      {"body", [](Call& c) { c.body += " "; }, "signature mismatch"},
      {"host", [](Call& c) { SetHeader(c, "Host", "other.test"); }, "signature mismatch"},
      {"content type", [](Call& c) { SetHeader(c, "Content-Type", "application/json; charset=utf-8"); }, "signature mismatch"},
      {"method", [](Call& c) { c.method = "GET"; }, "signature mismatch"},
      {"other path", [](Call& c) { c.path = "/other"; }, "request path /other, the API serves /"},
      {"longer path", [](Call& c) { c.path = "//"; }, "request path //, the API serves /"},
      {"same day, other second", [](Call& c) { SetHeader(c, "X-HVN-Timestamp", "1551135601"); }, "signature mismatch"},
      {"next day", [](Call& c) { SetHeader(c, "X-HVN-Timestamp", "1551139200"); },
       "credential scope 2019-02-25/dravo/halvern_request, expected 2019-02-26/dravo/halvern_request"},
      {"no timestamp", [](Call& c) { SetHeader(c, "X-HVN-Timestamp", ""); }, "bad timestamp "},
      {"unsigned", [](Call& c) { SetHeader(c, "Authorization", "SKIP"); }, "no HALVERN-HMAC-SHA256 authorization"},
  };
  for (const auto& k : cases) {
    // Each row starts from a fresh copy, so no change reaches the next row.
    Call c = KnownCall();
    k.tamper(c);
    EXPECT_EQ(VerifySignature(c, secrets, "dravo"), k.problem) << k.what;
  }
  // A known id with a wrong key passes every check up to the last, whereas an id missing from the
  // table stops at the lookup.
  EXPECT_EQ(VerifySignature(KnownCall(), {{"AKIDcxTEST1234567890EXAMPLE", "other"}}, "dravo"), "signature mismatch");
  EXPECT_EQ(VerifySignature(KnownCall(), {}, "dravo"), "unknown secret id AKIDcxTEST1234567890EXAMPLE");
  EXPECT_NE(VerifySignature(KnownCall(), secrets, "other"), "");
  // An API at another path: its calls still sign "/" as the path.
  Call moved = KnownCall();
  moved.path = "/v2/report";
  // The old signature still holds after the path changes, which shows that only the path
  // comparison ties a call to its place.
  EXPECT_EQ(VerifySignature(moved, secrets, "dravo", "/v2/report"), "");
  EXPECT_EQ(VerifySignature(KnownCall(), secrets, "dravo", "/v2/report"), "request path /, the API serves /v2/report");
}

TEST(AnswerTest, Envelopes) {
  // With no members there must be no stray comma before RequestId.
  EXPECT_EQ(Answer::Ok().body, R"({"Response":{"RequestId":"req-ok"}})");
  EXPECT_EQ(Answer::Ok(R"("A":1)", "r").body, R"({"Response":{"A":1,"RequestId":"r"}})");
  EXPECT_EQ(Answer::ServiceError("C", "say \"hi\"", "r").body,
            R"({"Response":{"Error":{"Code":"C","Message":"say \"hi\""},"RequestId":"r"}})");
}

}  // namespace
}  // namespace testing_cloudapi

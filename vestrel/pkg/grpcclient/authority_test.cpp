/*
 * Checks the signer against digests computed independently from the expected plain text. The first
 * test covers the three signed forms directly; the others go through the unary and stream entry
 * points and look at the headers or at the message's signature field. A fixed time makes each
 * timestamp and signature predictable. Cases where nothing may be signed are tested next to those
 * that sign.
 */
#include <openssl/sha.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "monitor/vestrel/v1/request.pb.h"
#include "monitor/vestrel/v1/sdkconfiguration.pb.h"
#include "v1/model/client.pb.h"
#include "v1/model/request.pb.h"
#include "v1/model/service.pb.h"
#include "v2/model/request.pb.h"
#include "vestrel/pkg/grpcclient/authority.h"

namespace vestrel::grpcclient {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The test's own digest, through the one-shot SHA-256 call (the signer uses the EVP interface).
std::string Digest(const std::string& text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  std::string out;
  // Two hexadecimal digits and the terminating zero that snprintf writes.
  char buf[3];
  for (unsigned char b : md) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// Whole seconds, so the expected timestamp text is exactly "1700000000".
const cx_common::WallTime kAt = cx_common::WallTime(std::chrono::seconds(1700000000));

// Each case pairs a computed signature with the plain text it must be the hash of. The cases with
// an empty token or namespace show that the separators stay: "/m#svc#ns#5#" still ends in "#", and
// "/m#svc##5#tok" keeps an empty third part.
TEST(AuthorityTest, TheThreeFormsSignTheirPartsInOrder) {
  struct Case {
    const char* name;
    AuthorityData got;
    std::string signedText;
  };
  const AuthorityKey key{"app", "tok"};
  const AuthorityKey noToken{"app", ""};
  const Case cases[] = {
      {"service", calculateAuthorityData(key, "/v1.VestrelGRPC/RegisterInstance", "svc", "ns", 1700000000),
       "/v1.VestrelGRPC/RegisterInstance#svc#ns#1700000000#tok"},
      {"service without token", calculateAuthorityData(noToken, "/m", "svc", "ns", 5), "/m#svc#ns#5#"},
      {"service without namespace", calculateAuthorityData(key, "/m", "svc", "", 5), "/m#svc##5#tok"},
      {"client", calculateClientAuthorityData(key, "/v1.VestrelGRPC/ReportClient", "10.0.0.1", 7),
       "/v1.VestrelGRPC/ReportClient#10.0.0.1#7#tok"},
      {"monitor", calculateMonitorAuthorityData(key, "uid-1", 9), "uid-1#9#tok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.Signature, Digest(c.signedText)) << c.name;
    EXPECT_EQ(c.got.AppId, "app") << c.name;
  }
  // The published example of the registry's signature.
  EXPECT_EQ(cases[0].got.Signature, "6a80e582353eeb2cfac69235bfc46c27cc316fef0001ef4ea2abeb7d255c3e1b");
  EXPECT_EQ(cases[0].got.Timestamp, 1700000000);
}

TEST(AuthorityTest, UnaryCallsSignInstancesAndClientsByHeaders) {
  api::v1::model::Instance inst;
  inst.mutable_service()->set_value("svc");
  inst.mutable_namespace_()->set_value("ns");
  // Must not influence the result: the signature expected below is made with the key's token
  // "tok", not with the instance's own service token.
  inst.mutable_service_token()->set_value("tok-of-the-service");
  EXPECT_THAT(UnaryAddAuthority({"app", "tok"}, "/v1.VestrelGRPC/RegisterInstance", inst, kAt),
              ElementsAre(Pair("app-id", "app"), Pair("timestamp", "1700000000"),
                          Pair("signature", "6a80e582353eeb2cfac69235bfc46c27cc316fef0001ef4ea2abeb7d255c3e1b")));
  api::v1::model::Client client;
  client.mutable_host()->set_value("10.0.0.1");
  auto headers = UnaryAddAuthority({"app", "tok"}, "/v1.VestrelGRPC/ReportClient", client, kAt);
  ASSERT_EQ(headers.size(), 3u);
  // For a client the host takes the place of service and namespace, giving four parts instead of
  // five.
  EXPECT_EQ(headers[2].second, Digest("/v1.VestrelGRPC/ReportClient#10.0.0.1#1700000000#tok"));
  // No app id: nothing, whatever the token; another request type: nothing.
  EXPECT_TRUE(UnaryAddAuthority({"", "tok"}, "/v1.VestrelGRPC/RegisterInstance", inst, kAt).empty());
  // A DiscoverRequest is signed only by the stream function, so the unary function returns no
  // headers for it even with a valid key.
  api::v1::model::DiscoverRequest other;
  EXPECT_TRUE(UnaryAddAuthority({"app", "tok"}, "/x", other, kAt).empty());
}

// Covers the three outcomes outside the monitor streams: a discover message is signed, the same
// type without an app id is not, and a version-2 watch request passes through unchanged.
TEST(AuthorityTest, StreamMessagesOfDiscoverAreSignedAndWatchRequestsAreNot) {
  api::v1::model::DiscoverRequest req;
  req.mutable_service()->mutable_name()->set_value("svc");
  req.mutable_service()->mutable_namespace_()->set_value("ns");
  StreamAddAuthority({"app", "tok"}, "/v1.VestrelGRPC/Discover", req, kAt);
  ASSERT_TRUE(req.has_signature());
  EXPECT_EQ(req.signature().app_id(), "app");
  EXPECT_EQ(req.signature().timestamp(), 1700000000);
  EXPECT_EQ(req.signature().signature(), Digest("/v1.VestrelGRPC/Discover#svc#ns#1700000000#tok"));

  api::v1::model::DiscoverRequest unsigned_;
  unsigned_.mutable_service()->mutable_name()->set_value("svc");
  StreamAddAuthority({"", "tok"}, "/v1.VestrelGRPC/Discover", unsigned_, kAt);
  // The early return comes before mutable_signature(), which would otherwise leave an empty
  // signature message behind.
  EXPECT_FALSE(unsigned_.has_signature());

  api::v2::model::WatchReq watch;
  // Comparing the serialized bytes catches a change to any field, not just to a signature.
  const std::string before = watch.SerializeAsString();
  StreamAddAuthority({"app", "tok"}, "/api.v2.grpc.VestrelGRPC/Watch", watch, kAt);
  EXPECT_EQ(watch.SerializeAsString(), before);
  EXPECT_TRUE(monitorApiSet().contains("/v1.GrpcAPI/CollectSDKCache"));
  EXPECT_EQ(monitorApiSet().size(), 7u);
}

// Runs each way a monitor message can meet the signer. A case returns the signature it found, or
// nothing when the message stayed unsigned, and the loop compares that with the expected id.
TEST(AuthorityTest, MonitorMessagesCarryTheMonitorSignatureOfTheirId) {
  const AuthorityKey key{"app", "tok"};
  // A copy of the signature's fields, because the message itself is local to the case's lambda and
  // gone when the lambda returns.
  struct Seen {
    std::string appId, id, signature;
    int64_t timestamp;
  };
  auto of = [](const ::v1::MonitorSignature& s) { return Seen{s.app_id(), s.id(), s.signature(), s.timestamp()}; };
  struct Case {
    const char* name;
    std::function<std::optional<Seen>()> run;
    std::optional<std::string> id;  // none: nothing signed
  };
  const Case cases[] = {
      {"configuration report, unary",
       [&] {
         ::v1::SDKConfig m;
         m.mutable_token()->set_uid("uid-7");
         // The signature goes into the message, so the header list has to be empty.
         EXPECT_TRUE(UnaryAddAuthority(key, "/v1.GrpcAPI/CollectSDKConfiguration", m, kAt).empty());
         return m.has_signature() ? std::optional(of(m.signature())) : std::nullopt;
       },
       "uid-7"},
      {"configuration report without a token",
       [&] {
         ::v1::SDKConfig m;
         (void)UnaryAddAuthority(key, "/v1.GrpcAPI/CollectSDKConfiguration", m, kAt);
         // A missing token does not stop the signing: the uid reads as "" and the signed text is
         // "#1700000000#tok".
         return m.has_signature() ? std::optional(of(m.signature())) : std::nullopt;
       },
       ""},
      {"API statistics on their stream",
       [&] {
         ::v1::SDKAPIStatistics m;
         // The id is a wrapped text here, which exercises the StringValue branch of the field
         // reader.
         m.mutable_id()->set_value("rec-1");
         StreamAddAuthority(key, "/v1.GrpcAPI/CollectSDKAPIStatistics", m, kAt);
         return m.has_signature() ? std::optional(of(m.signature())) : std::nullopt;
       },
       "rec-1"},
      {"a path outside the monitor set",
       [&] {
         ::v1::SDKAPIStatistics m;
         m.mutable_id()->set_value("rec-1");
         // Same message as the case before; only the path differs, so the path alone decides that
         // it stays unsigned.
         StreamAddAuthority(key, "/v1.GrpcAPI/CollectPluginStatistics", m, kAt);
         return m.has_signature() ? std::optional(of(m.signature())) : std::nullopt;
       },
       std::nullopt},
      {"no app id",
       [&] {
         ::v1::SDKAPIStatistics m;
         m.mutable_id()->set_value("rec-1");
         StreamAddAuthority({"", "tok"}, "/v1.GrpcAPI/CollectSDKAPIStatistics", m, kAt);
         return m.has_signature() ? std::optional(of(m.signature())) : std::nullopt;
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Seen> got = c.run();
    // Presence must agree both ways: a missing signature fails a signing case, and an unexpected
    // one fails a non-signing case.
    ASSERT_EQ(got.has_value(), c.id.has_value()) << c.name;
    // Reached without a signature only when the case expects none, so *c.id below is always set.
    if (!got) continue;
    EXPECT_EQ(got->appId, "app") << c.name;
    EXPECT_EQ(got->id, *c.id) << c.name;
    EXPECT_EQ(got->timestamp, 1700000000) << c.name;
    EXPECT_EQ(got->signature, Digest(*c.id + "#1700000000#tok")) << c.name;
  }
}

}  // namespace
}  // namespace vestrel::grpcclient

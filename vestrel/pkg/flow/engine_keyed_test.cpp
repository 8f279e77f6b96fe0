// The keyed lookups (mesh, mesh configuration, services of a business) and the quota entry over
// the scripted local registry: what each answers and what its API statistic says.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "v1/model/response.pb.h"
#include "vestrel/pkg/flow/engine.h"
#include "vestrel/pkg/flow/engine_testing.h"
#include "vestrel/pkg/model/pb/instances.h"
#include "vestrel/pkg/model/pb/rule_values.h"
#include "vestrel/pkg/model/quota.h"
#include "vestrel/pkg/plugin/localregistry/common/cache_object.h"

namespace vestrel::flow {
namespace {

using namespace std::chrono_literals;
using enginetest::Client;
using enginetest::Script;
using model::ServiceKey;
namespace v1 = ::api::v1::model;

// What one keyed lookup answered: its revision and service key, or its error.
struct Answer {
  // Holds either the pair or the lookup's error, so one checking loop can serve three lookups
  // whose response types differ.
  cx_common::Result<std::pair<std::string, ServiceKey>> got;
};

// A template because each lookup returns its own response type; it needs only GetRevision() and a
// Service member from it. The error is tested first, since dereferencing a failed result is
// undefined.
template <typename Response>
Answer From(const cx_common::Result<std::shared_ptr<Response>>& r) {
  if (!r) return {std::unexpected(r.error())};
  return {std::make_pair((*r)->GetRevision(), (*r)->Service)};
}

// One of the three lookups: the script's kind it reads, the key it keys by, a value of its kind
// and the call itself (50 ms per attempt, the configured single retry).
struct Lookup {
  const char* name;
  // A pointer to member rather than a reference, because the table is built before any client
  // exists. The test applies it to each new client's script with `s.*(l.kind)`.
  Script::Kind Script::*kind;
  // One key serves three purposes: the script is filled under it, the load count is read under it,
  // and the answer's Service must equal it.
  ServiceKey key;
  model::ApiOperation op;
  // The argument is only a seed for the value's revision. Mesh and mesh configuration carry it
  // verbatim, while the service list derives its own, so callers read the revision back from the
  // value.
  std::function<std::shared_ptr<const model::RegistryValue>(const std::string& revision)> value;
  std::function<Answer(Engine&)> call;
};

// Builds the part the three answers share. The response comes back non-const so that each caller
// can add its own payload before wrapping it.
std::shared_ptr<v1::DiscoverResponse> Answered(v1::DiscoverResponse::DiscoverResponseType type, const ServiceKey& key) {
  auto resp = std::make_shared<v1::DiscoverResponse>();
  resp->mutable_code()->set_value(200000);
  resp->set_type(type);
  resp->mutable_service()->mutable_namespace_()->set_value(key.Namespace);
  resp->mutable_service()->mutable_name()->set_value(key.Service);
  return resp;
}

std::vector<Lookup> Lookups() {
  namespace lc = plugin::localregistry::common;
  const ServiceKey meshKey{"ns", "mesh-1"};
  // The request carries "mesh-1" and "route" as separate fields, but the record is kept under one
  // joined name: prefix, splitter, "mesh-1", splitter, "route". This must match the key the engine
  // builds, or the scripted value would not be found.
  const ServiceKey configKey{"ns", std::string(lc::MeshPrefix) + std::string(lc::MeshKeySpliter) + "mesh-1" +
                                       std::string(lc::MeshKeySpliter) + "route"};
  const ServiceKey businessKey{"ns", "biz"};
  return {
      {"mesh", &Script::meshes, meshKey, model::ApiGetMesh,
       [=](const std::string& revision) {
         // The key is captured by value because the lambda is stored in the returned table and
         // runs after this function's locals are gone.
         auto resp = Answered(v1::DiscoverResponse::MESH, meshKey);
         resp->mutable_mesh()->mutable_id()->set_value("mesh-1");
         resp->mutable_mesh()->mutable_revision()->set_value(revision);
         return std::make_shared<model::pb::MeshProto>(resp);
       },
       [](Engine& e) {
         model::GetMeshRequest req;
         req.Namespace = "ns";
         req.MeshId = "mesh-1";
         req.Timeout = 50ms;
         return From(e.SyncGetMesh(model::EventMesh, req));
       }},
      {"mesh config", &Script::meshConfigs, configKey, model::ApiGetMeshConfig,
       [=](const std::string& revision) {
         auto resp = Answered(v1::DiscoverResponse::MESH_CONFIG, configKey);
         resp->mutable_meshconfig()->mutable_mesh_id()->set_value("mesh-1");
         resp->mutable_meshconfig()->mutable_revision()->set_value(revision);
         return std::make_shared<model::pb::MeshConfigProto>(resp);
       },
       [](Engine& e) {
         model::GetMeshConfigRequest req;
         req.Namespace = "ns";
         req.MeshId = "mesh-1";
         req.MeshType = "route";
         req.Timeout = 50ms;
         return From(e.SyncGetMeshConfig(model::EventMeshConfig, req));
       }},
      // A service list's revision is the digest of its names, so each revision names a list.
      {"services", &Script::services, businessKey, model::ApiGetMeshConfig,
       [=](const std::string& revision) {
         auto resp = Answered(v1::DiscoverResponse::SERVICES, businessKey);
         auto* svc = resp->add_services();
         svc->mutable_namespace_()->set_value("ns");
         // The seed goes into the service name, so "fresh" gives "svc-fresh" and "old" gives
         // "svc-old", and the two lists differ in content.
         svc->mutable_name()->set_value("svc-" + revision);
         return std::make_shared<model::pb::ServicesProto>(resp);
       },
       [](Engine& e) {
         model::GetServicesRequest req;
         req.Namespace = "ns";
         req.Business = "biz";
         req.Timeout = 50ms;
         return From(e.SyncGetServices(model::EventServices, req));
       }},
  };
}

// Every way a keyed lookup ends, for each of the three: the answer or error code, and the last
// API statistic, which must carry the same outcome and the time the lookup took.
TEST(EngineKeyedLookup, TheStatisticCarriesTheRealOutcome) {
  enum class How { Delivered, NeverAnswered, LoadFails, OnlyAFile };
  struct Case {
    const char* name;
    How how;
    model::ErrCode code;  // 0: success
    // The exact delay expected in the statistic. For 1100 ms, two waits of 50 ms make 100 ms,
    // which leaves 1000 ms for the sleep between them.
    cx_common::Duration took;
  };
  const std::vector<Case> cases = {
      {"delivered by the first load", How::Delivered, 0, 0ms},
      // Wait, sleep, wait, then the persisted files hold nothing.
      {"never answered", How::NeverAnswered, model::ErrCodeAPITimeoutError, 1100ms},
      {"the load's answer is an error", How::LoadFails, model::ErrCodeServerUserError, 0ms},
      {"only a persisted file", How::OnlyAFile, 0, 1100ms},
  };
  for (const Lookup& l : Lookups()) {
    for (const Case& c : cases) {
      const std::string label = std::string(l.name) + ", " + c.name;
      // Each case gets a new clock and client, so load counts, cached values and statistics from
      // one case cannot reach the next.
      auto clock = std::make_shared<cx_common::StepClock>();
      Client client(clock);
      ASSERT_TRUE(client.initStatus.has_value()) << client.initStatus.error().Message();
      Script& s = *client.script;
      Script::Kind& kind = s.*(l.kind);
      std::string wantRevision;
      switch (c.how) {
        case How::Delivered:
          kind.onLoad[l.key] = Script::OnLoad::Deliver;
          kind.deliver[l.key] = l.value("fresh");
          // Read back instead of being written as "fresh", because a service list's revision is a
          // digest of its names.
          wantRevision = kind.deliver[l.key]->GetRevision();
          break;
        case How::NeverAnswered:
          break;
        case How::LoadFails:
          kind.onLoad[l.key] = Script::OnLoad::Fail;
          kind.failWith.emplace(l.key, model::NewSDKError(model::ErrCodeInvalidResponse, std::nullopt, "bad answer"));
          break;
        case How::OnlyAFile:
          // No load behaviour is set here, as in the unanswered case, so the file is the only
          // source of a value.
          kind.files[l.key] = l.value("old");
          wantRevision = kind.files[l.key]->GetRevision();
          break;
      }
      Answer a = l.call(*client.engine);
      if (c.code == 0) {
        ASSERT_TRUE(a.got.has_value()) << label << ": " << a.got.error().Message();
        // Without this check, an empty expected revision would match an empty answer and the next
        // comparison would prove nothing.
        EXPECT_FALSE(wantRevision.empty()) << label;
        EXPECT_EQ(a.got->first, wantRevision) << label;
        EXPECT_EQ(a.got->second, l.key) << label << ": the answer names the record's key";
      } else {
        ASSERT_FALSE(a.got.has_value()) << label;
        EXPECT_EQ(model::GetErrorCodeFromError(&a.got.error()), c.code) << label;
      }
      // A load made under a differently built key would leave this count at 0, even if the
      // lookup's outcome looked right.
      EXPECT_GE(kind.loads[l.key], 1) << label << ": loaded under the record's key";
      const auto calls = s.Calls();
      ASSERT_FALSE(calls.empty()) << label;
      // Refers into the local `calls`, which must stay alive for the checks below.
      const model::APICallResult& last = calls.back();
      EXPECT_EQ(last.GetAPI(), l.op) << label;
      EXPECT_EQ(last.GetRetStatus(), c.code == 0 ? model::RetSuccess : model::RetFail) << label;
      EXPECT_EQ(last.GetRetCode(), c.code) << label;
      // Comparing with a filled optional makes a missing delay fail too, even in the cases that
      // expect 0 ms.
      EXPECT_EQ(last.GetDelay(), std::optional<cx_common::Duration>(c.took)) << label;
    }
  }
}

// Covers two ends of a quota call, each with its own client: limiting switched off in the
// configuration, and limiting whose rules cannot be loaded.
TEST(EngineQuota, TheAnswerComesFromTheAssistantAndTheStatisticCarriesTheOutcome) {
  const ServiceKey key{"ns", "svc"};
  auto ask = [&](Client& client) {
    model::QuotaRequestImpl req;
    req.SetNamespace(key.Namespace);
    req.SetService(key.Service);
    req.SetAcquireAmount(1);
    return client.engine->AsyncGetQuota(req);
  };
  {
    // The switch has to be set through this callback, which edits the configuration while the
    // client is being built.
    Client client(nullptr, [](config::ConfigurationImpl& cfg) { cfg.GetProvider()->GetRateLimit()->SetEnable(false); });
    ASSERT_TRUE(client.initStatus.has_value()) << client.initStatus.error().Message();
    auto got = ask(client);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    auto answer = (*got)->Get();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->Code, model::QuotaResultOk);
    // The Ok code alone would not tell a granted quota from a skipped check; the text pins the
    // answer to the disabled limiter.
    EXPECT_EQ(answer->Info, "rateLimit disabled");
    const auto last = client.script->Calls().back();
    EXPECT_EQ(last.GetAPI(), model::ApiGetQuota);
    EXPECT_EQ(last.GetRetStatus(), model::RetSuccess);
  }
  {
    // The rules fail to load: the assistant's error, and a failed statistic with its code and the
    // time the call took.
    Client client;
    ASSERT_TRUE(client.initStatus.has_value()) << client.initStatus.error().Message();
    // Scripted under the same key that `ask` puts in its request; a failure set for another
    // service would not affect this call.
    client.script->rateLimits.onLoad[key] = Script::OnLoad::Fail;
    client.script->rateLimits.failWith.emplace(
        key, model::NewSDKError(model::ErrCodeInvalidResponse, std::nullopt, "bad rule answer"));
    auto got = ask(client);
    // The failure comes back from AsyncGetQuota itself, so there is no future to call Get() on.
    ASSERT_FALSE(got.has_value());
    const model::ErrCode code = model::GetErrorCodeFromError(&got.error());
    EXPECT_EQ(code, model::ErrCodeServerUserError);
    const auto last = client.script->Calls().back();
    EXPECT_EQ(last.GetAPI(), model::ApiGetQuota);
    EXPECT_EQ(last.GetRetStatus(), model::RetFail);
    // Compared with the code taken from the returned error, so the caller and the statistic must
    // agree.
    EXPECT_EQ(last.GetRetCode(), code);
    ASSERT_TRUE(last.GetDelay().has_value());
    // No step clock is passed to this client, so the delay is checked only as being above zero,
    // not against an exact value.
    EXPECT_GT(*last.GetDelay(), 0ns) << "the time the assistant took";
  }
}

}  // namespace
}  // namespace vestrel::flow

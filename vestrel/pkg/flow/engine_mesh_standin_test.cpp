// The mesh lookup of a whole client (the "grpc" connector, the "inmemory" registry, the real
// engine) against the registry stand-in: the mesh the stand-in answers, and a mesh whose answers
// are server errors.
#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <memory>
#include <string>

#include "testing/vestrel/standin.h"
#include "v1/model/mesh.pb.h"
#include "vestrel/api/sdk_context.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/flow/engine.h"
#include "vestrel/pkg/model/error.h"

namespace vestrel::flow {
namespace {

using namespace std::chrono_literals;

TEST(EngineAgainstTheStandin, AMeshLookupAnswersTheServersMeshOrItsFailure) {
  auto started = testing_vestrel::Standin::Start(testing_vestrel::StandinOptions{});
  ASSERT_TRUE(started) << started.error().Text();
  std::unique_ptr<testing_vestrel::Standin> standin = std::move(*started);
  const auto dir = std::filesystem::temp_directory_path() / ("vestrel-flow-mesh-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::shared_ptr<config::ConfigurationImpl> cfg = config::NewDefaultConfiguration({standin->Address()});
  cfg->GetConsumer()->GetLocalCache()->SetPersistDir(dir.string());
  cfg->GetGlobal()->GetStatReporter()->SetChain({"stat2Monitor"});
  auto client = api::InitContextByConfig(cfg);
  ASSERT_TRUE(client) << client.error().Text();
  Engine& engine = *(*client)->GetEngine();

  model::GetMeshRequest req;
  req.Namespace = "Test";
  req.MeshId = "mesh-1";
  auto got = engine.SyncGetMesh(model::EventMesh, req);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)->Service, (model::ServiceKey{"Test", "mesh-1"}));
  EXPECT_EQ((*got)->Type, model::EventMesh);
  EXPECT_FALSE((*got)->Revision.empty());
  const auto* mesh = std::any_cast<std::shared_ptr<const ::api::v1::model::Mesh>>(&(*got)->Value);
  ASSERT_NE(mesh, nullptr);
  ASSERT_NE(*mesh, nullptr);
  EXPECT_EQ((*mesh)->id().value(), "mesh-1");
  EXPECT_EQ((*mesh)->revision().value(), (*got)->Revision);

  // Every answer about this mesh is a server error, which the connector retries as a server
  // that is down: the lookup times out after its one attempt.
  testing_vestrel::Fault fault;
  fault.method = "Discover";
  fault.key = "Test/mesh-bad";
  fault.kind = testing_vestrel::FaultKind::kCode;
  fault.code = 500000;
  standin->AddFault(fault);
  model::GetMeshRequest bad;
  bad.Namespace = "Test";
  bad.MeshId = "mesh-bad";
  bad.Timeout = 300ms;
  bad.RetryCount = 0;
  auto failed = engine.SyncGetMesh(model::EventMesh, bad);
  ASSERT_FALSE(failed);
  const model::ErrCode code = model::GetErrorCodeFromError(&failed.error());
  EXPECT_EQ(code, model::ErrCodeAPITimeoutError) << failed.error().Text();

  (*client)->Destroy();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vestrel::flow

// Test support for routers, load balancers and breakers: a service with its cluster cache built
// from a compact table of instances, route rules read from small proto-JSON snippets, random
// sources for the weighted choices (scripted values for exact boundaries, a seeded generator for
// distributions), a defaulted configuration with the init context a plugin's Init takes, and
// readers that turn a cluster's instance sets into sorted id lists a test compares.
//
// Tests only; never linked into a program. A Service is built on one thread and then only read,
// so many threads may route over it at once; ScriptedRand locks, so it may be shared as well.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/algorithm/algorithm.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/log/log.h"
#include "vestrel/pkg/model/cluster.h"
#include "vestrel/pkg/model/cluster_cache.h"
#include "vestrel/pkg/model/cluster_testing.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/model/rules.h"
#include "vestrel/pkg/model/value_context.h"
#include "vestrel/pkg/plugin/plugin.h"

namespace api::v1::model {
class Routing;
}
namespace google::protobuf {
class Message;
}

namespace vestrel::plugin::servicerouter::common::routertest {

// One instance of the table. Only `id` is required; written with designated initialisers, a row
// names what the case is about: {.id = "a", .weight = 300, .metadata = {{"env", "prod"}}}.
struct Row {
  // Every member has an initialiser, so that rows naming only some members are warning-free.
  std::string id{};
  std::string host{};  // "10.0.<n>.<m>" from the row's position when empty
  uint32_t port = 8080;
  int weight = 100;
  bool healthy = true;
  bool isolated = false;
  model::StringMap metadata{};
  std::string region{}, zone{}, campus{};
  std::optional<model::Status> breaker{};           // none: no breaker has judged it
  std::optional<model::DetectorStatus> detector{};  // none: no detector has judged it
  int dynamicWeight = 0;
};

// `count` rows "<prefix>0", "<prefix>1", ... that are copies of `like` otherwise.
std::vector<Row> Rows(int count, std::string_view prefix, const Row& like = {});
// The two tables one after the other.
std::vector<Row> Concat(std::vector<Row> a, const std::vector<Row>& b);

// A service (namespace, name, metadata) whose instance list and cluster cache hold the rows, in
// row order, each instance added to the cache as a list's builder does.
class Service {
 public:
  Service(std::string ns, std::string name, const std::vector<Row>& rows, model::StringMap serviceMetadata = {});

  const std::string& Namespace() const { return list_->ns; }
  const std::string& Name() const { return list_->service; }
  const std::shared_ptr<model::testsupport::TestInstances>& List() const { return list_; }
  const std::shared_ptr<model::ServiceClusters>& Clusters() const { return list_->clusters; }
  // The unconstrained cluster of the whole service, a fresh pooled record each call.
  model::ClusterPtr Whole() const { return model::NewCluster(Clusters()); }
  // The instance of that id; fails the test (and answers null) when there is none.
  std::shared_ptr<const model::testsupport::TestInstance> Instance(std::string_view id) const;
  // The caller or callee record of this service, with the metadata given.
  model::ServiceInfo Info(model::StringMap metadata = {}) const { return {Name(), Namespace(), std::move(metadata)}; }

 private:
  std::shared_ptr<model::testsupport::TestInstances> list_;
};

// Sorted ids of an instance list, of a set, and of a cluster's sets (resolving its value). A
// cluster without a value reads as no ids.
std::vector<std::string> Ids(const std::vector<model::InstancePtr>& instances);
std::vector<std::string> Ids(const model::InstanceSet& set);
enum class Set { All, Selectable, SelectableWithoutUnhealthy, Healthy, Available };
std::vector<std::string> Ids(const model::Cluster& cluster, Set set = Set::All);
// The instances the load balancer would draw from (Cluster::GetInstances, by the two flags).
std::vector<std::string> ChoiceIds(const model::Cluster& cluster);
// The count of a set of the cluster's value, 0 without a value.
int Count(const model::Cluster& cluster, Set set);

// A record of the message type read from its proto-JSON form (the registry codec's).
cx_common::Status ReadJson(std::string_view json, google::protobuf::Message* message);

// A service's route rule from the JSON of its Routing record, as the local cache hands it to the
// routers: the cache's own rule value, cleaned (disabled routes dropped, destination weight 100 and
// priority 9 where absent) and validated, with every TEXT pattern of a REGEX or INVERT_REGEX
// condition compiled into the rule cache. A pattern that does not compile, or a VARIABLE condition
// with an empty value, leaves the rule initialised with that validation error. Fails only when the
// JSON is not a Routing record.
cx_common::Result<std::shared_ptr<const model::ServiceRule>> RouteRule(std::string ns, std::string service,
                                                                       std::string_view routingJson);
// A rule the local cache has not finished (IsInitialized false).
std::shared_ptr<const model::ServiceRule> UninitialisedRouteRule(std::string ns, std::string service);
// The Routing record inside a rule made by RouteRule, null for any other value.
const api::v1::model::Routing* RoutingOf(const model::ServiceRule& rule);

// Answers the scripted values in order and records every bound it was asked for. A value that is
// not below its bound, or a draw after the script ran out, fails the test and answers 0.
class ScriptedRand final : public algorithm::RandSource {
 public:
  explicit ScriptedRand(std::vector<int64_t> values) : values_(std::move(values)) {}
  int64_t Intn(int64_t n) override;
  std::vector<int64_t> Bounds() const;
  // How many scripted values are still unused.
  size_t Left() const;

 private:
  mutable std::mutex mu_;
  std::vector<int64_t> values_;
  size_t next_ = 0;
  std::vector<int64_t> bounds_;
};

// A generator for distributions: the same seed gives the same draws, from any number of threads.
std::shared_ptr<algorithm::RandSource> SeededRand(int64_t seed);

// A defaulted, verified registry-client configuration and a value context, and the init context
// a plugin's Init takes from them. Change the configuration before calling Context.
struct PluginEnv {
  PluginEnv();
  std::unique_ptr<config::ConfigurationImpl> Config;
  model::ValueContextPtr ValueCtx;
  config::ServiceRouterConfigImpl& Router() const { return *Config->GetConsumer()->GetServiceRouter(); }
  config::SystemConfigImpl& System() const { return *Config->GetGlobal()->GetSystem(); }
  InitContext Context(int32_t pluginIndex = 1) const;
};

// Every entry written to a logger slot from the moment it is installed: "<level> <message>".
class LogCapture final : public log::Logger {
 public:
  bool IsLevelEnabled(int) const override { return true; }
  cx_common::Status SetLogLevel(int) override { return cx_common::Ok(); }
  void Write(int level, const std::source_location& caller, std::string_view message) override;
  std::vector<std::string> Lines() const;
  // Whether any entry holds the text.
  bool Contains(std::string_view text) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};
// Puts a capture into the base logger slot of the current client version, for the rest of the
// test program (the slot's earlier logger is closed, as any replaced logger is).
std::shared_ptr<LogCapture> CaptureBaseLog();

}  // namespace vestrel::plugin::servicerouter::common::routertest

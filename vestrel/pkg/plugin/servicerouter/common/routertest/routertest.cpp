/*
 * Builds the fixtures router tests run against and turns routing results back into sorted ids. A
 * table of rows becomes instances, which the Service constructor places in a list and then adds to
 * that list's cluster cache. Readers resolve a cluster to its value, pick one set and sort its
 * ids, so a comparison does not depend on row order. Route rules pass from JSON through a discover
 * answer into the local cache's rule value. Misuse of a fixture is reported as a non-fatal gtest
 * failure, so the helper still returns and the test runs on.
 */
#include "vestrel/pkg/plugin/servicerouter/common/routertest/router_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <utility>

#include "v1/model/response.pb.h"
#include "v1/model/routing.pb.h"
#include "vestrel-server-api/codec/json.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/pb/rule_values.h"

namespace vestrel::plugin::servicerouter::common::routertest {

namespace {

using model::testsupport::TestInstance;

std::shared_ptr<TestInstance> MakeRow(const Row& row, size_t position, const std::string& ns, const std::string& svc) {
  auto i = std::make_shared<TestInstance>();
  i->id = row.id;
  i->host = row.host.empty() ? "10.0." + std::to_string(position / 250) + "." + std::to_string(position % 250 + 1) : row.host;
  i->port = row.port;
  i->weight = row.weight;
  i->dynamicWeight = row.dynamicWeight;
  i->healthy = row.healthy;
  i->isolated = row.isolated;
  i->metadata = row.metadata;
  i->region = row.region;
  i->zone = row.zone;
  i->campus = row.campus;
  // The status pointers stay null unless the row sets them, which keeps "never judged" apart from
  // a breaker that is explicitly Close.
  if (row.breaker) i->breaker = std::make_shared<model::testsupport::FixedBreakerStatus>(*row.breaker);
  if (row.detector) i->detector = std::make_shared<model::testsupport::FixedDetectorStatus>(*row.detector);
  i->ns = ns;
  i->service = svc;
  return i;
}

// A rule value the local cache has not filled yet: it names its service and holds nothing.
class PendingRouteRule final : public model::ServiceRule {
 public:
  PendingRouteRule(std::string ns, std::string service) : ns_(std::move(ns)), service_(std::move(service)) {}

  const std::string& GetNamespace() const override { return ns_; }
  const std::string& GetService() const override { return service_; }
  const std::any& GetValue() const override { return value_; }
  const std::string& GetRevision() const override { return revision_; }
  model::EventType GetType() const override { return model::EventRouting; }
  bool IsInitialized() const override { return false; }
  model::RuleCachePtr GetRuleCache() const override { return cache_; }
  const std::optional<cx_common::Error>& GetValidateError() const override { return validateError_; }
  bool IsCacheLoaded() const override { return false; }

 private:
  std::string ns_, service_, revision_;
  model::RuleCachePtr cache_ = model::NewRuleCache();
  std::any value_;
  // Stays empty, so a pending rule reads as not initialised rather than as one that failed
  // validation.
  std::optional<cx_common::Error> validateError_;
};

}  // namespace

std::vector<Row> Rows(int count, std::string_view prefix, const Row& like) {
  std::vector<Row> rows;
  // A negative count would become a huge size_t and make reserve throw; clamped to 0, it gives an
  // empty table like the loop below.
  rows.reserve(static_cast<size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    // The whole model row is copied and only the id replaced, so an id in `like` is lost, while a
    // host set there is shared by every copy. An empty host is filled in later, from the row's
    // place in the final table.
    Row r = like;
    r.id = std::string(prefix) + std::to_string(i);
    rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<Row> Concat(std::vector<Row> a, const std::vector<Row>& b) {
  // Rows of `b` take the positions after those of `a`, so derived hosts stay distinct: after three
  // rows, the first of `b` sits at position 3 and gets 10.0.0.4.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Service::Service(std::string ns, std::string name, const std::vector<Row>& rows, model::StringMap serviceMetadata) {
  std::vector<model::InstancePtr> instances;
  instances.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) instances.push_back(MakeRow(rows[i], i, ns, name));
  // The list is made with its names first, so the cache reads them, as a real list's builder
  // names its list before it builds the cache.
  list_ = std::make_shared<model::testsupport::TestInstances>();
  // The names may be moved from only now, because the loop above still had to copy them into each
  // instance.
  list_->ns = std::move(ns);
  list_->service = std::move(name);
  list_->metadata = std::move(serviceMetadata);
  list_->instances = std::move(instances);
  list_->clusters = model::NewServiceClusters(list_);
  for (const auto& i : list_->instances) list_->clusters->AddInstance(*i);
}

std::shared_ptr<const model::testsupport::TestInstance> Service::Instance(std::string_view id) const {
  for (const auto& i : list_->instances) {
    // The first match wins if two rows share an id. The downcast holds because the constructor
    // fills the list with MakeRow's TestInstance objects and nothing else.
    if (i->GetId() == id) return std::static_pointer_cast<const TestInstance>(i);
  }
  // This failure does not stop the test, so a caller has to check for null before using the
  // result.
  ADD_FAILURE() << "the service has no instance " << id;
  return nullptr;
}

std::vector<std::string> Ids(const std::vector<model::InstancePtr>& instances) {
  std::vector<std::string> ids;
  ids.reserve(instances.size());
  for (const auto& i : instances) {
    // Null entries are skipped, but duplicates are kept: two rows with the same id show up twice.
    if (i) ids.push_back(i->GetId());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> Ids(const model::InstanceSet& set) { return Ids(*set.GetRealInstances()); }

namespace {
// The result points into `v`, so the caller must keep the value alive while using it. Callers
// dereference it without a check, which means a new Set enumerator needs its own case here.
const model::InstanceSet* SetOf(const model::ClusterValue& v, Set set) {
  switch (set) {
    case Set::All:
      return &v.allInstances;
    case Set::Selectable:
      return &v.selectableInstances;
    case Set::SelectableWithoutUnhealthy:
      return &v.selectableInstancesWithoutUnhealthy;
    case Set::Healthy:
      return &v.healthyInstances;
    case Set::Available:
      return &v.availableInstances;
  }
  return nullptr;
}
}  // namespace

std::vector<std::string> Ids(const model::Cluster& cluster, Set set) {
  auto v = cluster.GetClusterValue();
  if (!v) return {};
  return Ids(*SetOf(*v, set));
}

std::vector<std::string> ChoiceIds(const model::Cluster& cluster) { return Ids(*cluster.GetInstances().instances); }

int Count(const model::Cluster& cluster, Set set) {
  auto v = cluster.GetClusterValue();
  return v ? SetOf(*v, set)->Count() : 0;
}

cx_common::Status ReadJson(std::string_view json, google::protobuf::Message* message) {
  return vestrel_server_api::codec::FromJson(json, message);
}

cx_common::Result<std::shared_ptr<const model::ServiceRule>> RouteRule(std::string ns, std::string service,
                                                                       std::string_view routingJson) {
  // The rule goes the way the registry's answer does: into a discover answer, wrapped and
  // prepared by the local cache's rule value.
  auto answer = std::make_shared<api::v1::model::DiscoverResponse>();
  // Parsing is the one step that can make RouteRule fail; it returns before a rule exists.
  if (auto s = ReadJson(routingJson, answer->mutable_routing()); !s) return std::unexpected(s.error());
  answer->set_type(api::v1::model::DiscoverResponse::ROUTING);
  // The names come from the arguments and go on the answer's service record, so a snippet need not
  // name its service.
  answer->mutable_service()->mutable_namespace_()->set_value(std::move(ns));
  answer->mutable_service()->mutable_name()->set_value(std::move(service));
  auto rule = std::make_shared<model::pb::ServiceRuleInProto>(std::move(answer));
  // A rule that fails its check is kept with the error, as the cache keeps it.
  (void)rule->ValidateAndBuildCache();
  return std::shared_ptr<const model::ServiceRule>(std::move(rule));
}

std::shared_ptr<const model::ServiceRule> UninitialisedRouteRule(std::string ns, std::string service) {
  return std::make_shared<PendingRouteRule>(std::move(ns), std::move(service));
}

const api::v1::model::Routing* RoutingOf(const model::ServiceRule& rule) {
  // The pointer form of the cast yields null for other rule types, such as PendingRouteRule. The
  // record returned belongs to the rule and must not outlive it.
  const auto* wrapped = dynamic_cast<const model::pb::ServiceRuleInProto*>(&rule);
  return wrapped ? wrapped->GetRouting() : nullptr;
}

int64_t ScriptedRand::Intn(int64_t n) {
  std::lock_guard lock(mu_);
  // The bound is recorded before the checks, so a draw that fails still appears in Bounds.
  bounds_.push_back(n);
  if (next_ >= values_.size()) {
    ADD_FAILURE() << "a draw below " << n << " after the " << values_.size() << " scripted values";
    return 0;
  }
  // The value is consumed before its range is checked, so one bad value does not shift the later
  // ones. With the script {4}, Intn(4) fails, answers 0 and leaves nothing unused.
  const int64_t v = values_[next_++];
  if (v < 0 || v >= n) {
    ADD_FAILURE() << "scripted value " << v << " is not in [0, " << n << ")";
    return 0;
  }
  return v;
}

std::vector<int64_t> ScriptedRand::Bounds() const {
  std::lock_guard lock(mu_);
  return bounds_;
}

size_t ScriptedRand::Left() const {
  std::lock_guard lock(mu_);
  // Cannot underflow: next_ advances only while it is below the script's size.
  return values_.size() - next_;
}

std::shared_ptr<algorithm::RandSource> SeededRand(int64_t seed) { return algorithm::NewScalableRand(seed); }

PluginEnv::PluginEnv() : Config(config::NewDefaultConfiguration({"127.0.0.1:8091"})), ValueCtx(model::NewValueContext()) {
  // Verification runs once, here; changes a test makes afterwards are not verified again.
  if (auto s = Config->Verify(); !s) ADD_FAILURE() << "the default configuration does not verify: " << s.error().Text();
}

InitContext PluginEnv::Context(int32_t pluginIndex) const {
  InitContext ctx;
  // The context borrows raw pointers, so the PluginEnv must outlive it and any plugin that keeps
  // them.
  ctx.Config = Config.get();
  ctx.ValueCtx = ValueCtx.get();
  ctx.PluginIndex = pluginIndex;
  ctx.SDKContextID = "sdk-test";
  return ctx;
}

void LogCapture::Write(int level, const std::source_location&, std::string_view message) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::to_string(level) + " " + std::string(message));
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so the caller can read it while other threads go on
  // logging.
  return lines_;
}

bool LogCapture::Contains(std::string_view text) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    // Each entry is searched on its own, level prefix included; text spread over two entries is
    // not found.
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

std::shared_ptr<LogCapture> CaptureBaseLog() {
  auto capture = std::make_shared<LogCapture>();
  auto& loggers = log::Loggers(model::Version::kCurrent);
  // The creator holds a shared reference and hands out this same capture each time, so the caller
  // reads what the logger slot writes. It must be registered before ConfigBaseLogger asks for it
  // by name.
  loggers.RegisterLoggerCreator("router-test-capture", [capture](const std::string&, const log::Options&, int) {
    return cx_common::Result<std::shared_ptr<log::Logger>>(capture);
  });
  if (auto s = loggers.ConfigBaseLogger("router-test-capture", log::DefaultOptions(log::BaseLogger)); !s) {
    ADD_FAILURE() << "the base logger could not be replaced: " << s.error().Text();
  }
  return capture;
}

}  // namespace vestrel::plugin::servicerouter::common::routertest

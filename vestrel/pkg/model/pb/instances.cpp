/*
 * Turns decoded discover answers into the cached values the rest of the library reads.
 * NewServiceInstancesInProto wraps each instance of an answer in a view that points into the
 * message, indexes the views by id, then builds and publishes the cluster view over them. The
 * message is shared, not copied, so list and views keep it alive together. Later changes, such as
 * a reloaded cluster view, a cleared tag or new dynamic weights, go through atomics or a lock.
 * ServicesProto does the same wrapping for a list of services.
 */
#include "vestrel/pkg/model/pb/instances.h"

#include <algorithm>
#include <charconv>

#include "v1/model/response.pb.h"
#include "v2/model/request.pb.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/pb/digest.h"

namespace vestrel::model::pb {

namespace {

using log::BaseLog;

template <typename ProtoMap>
StringMap CopyMap(const ProtoMap& in) {
  StringMap out;
  for (const auto& [k, v] : in) out.emplace(k, v);
  return out;
}

// A reading means something only against another reading of the same clock, which is how
// CheckDynamicWeightExpired uses it.
int64_t SteadyNanos(const cx_common::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
}

}  // namespace

// A type that is not listed, UNKNOWN among them, gives EventUnknown and no error, so the caller
// has to check for it.
EventType EventTypeOfResponseType(int type) {
  switch (type) {
    case v1::DiscoverResponse::INSTANCE: return EventInstances;
    case v1::DiscoverResponse::ROUTING: return EventRouting;
    case v1::DiscoverResponse::RATE_LIMIT: return EventRateLimiting;
    case v1::DiscoverResponse::MESH_CONFIG: return EventMeshConfig;
    case v1::DiscoverResponse::MESH: return EventMesh;
    case v1::DiscoverResponse::SERVICES: return EventServices;
    default: return EventUnknown;
  }
}

// Ids compare as texts, so "i10" comes before "i2", and an instance without id counts as "" and
// comes first. std::sort is not stable: instances with equal ids may end up in either order.
void SortInstances(v1::DiscoverResponse& response) {
  auto* list = response.mutable_instances();
  // Sorting the element pointers keeps every instance object where it is.
  std::sort(list->pointer_begin(), list->pointer_end(),
            [](const v1::Instance* a, const v1::Instance* b) { return a->id().value() < b->id().value(); });
}

// Puts the destinations of each nearby rule in ascending priority, so 3 comes before 4; equal
// priorities may end up in either order. The other inbound and outbound routes are not touched.
void SortNearbyDestinations(v1::Routing& routing) {
  auto sortRoutes = [](auto* routes) {
    for (auto& route : *routes) {
      for (auto& rule : *route.mutable_rules()) {
        auto* dsts = rule.mutable_destinations();
        std::sort(dsts->pointer_begin(), dsts->pointer_end(),
                  [](const auto* a, const auto* b) { return a->priority() < b->priority(); });
      }
    }
  };
  sortRoutes(routing.mutable_nearby_inbounds());
  sortRoutes(routing.mutable_nearby_outbounds());
}

// Only namespace and name enter the digest, in list order: the same services in another order give
// another revision, and a change in metadata alone gives the same one. The parts are views into
// the messages, which is fine because the digest is finished before the function returns.
std::string GenServicesRevision(const google::protobuf::RepeatedPtrField<v1::Service>& services) {
  std::vector<std::string_view> parts;
  parts.reserve(static_cast<size_t>(services.size()) * 2);
  for (const v1::Service& svc : services) {
    parts.push_back(svc.namespace_().value());
    parts.push_back(svc.name().value());
  }
  return HexDigest(DigestKind::kMd5, parts);
}

// ---- InstanceInProto ----

InstanceInProto::InstanceInProto(std::shared_ptr<const v1::Instance> instance, const ServiceKey& service,
                                 InstanceLocalValuePtr localValue)
    : instance_(std::move(instance)), localValue_(std::move(localValue)) {
  // Reads instance_ and not the parameter, which has been moved from by now. The service comes
  // from the caller, not from the instance's own fields.
  instanceKey_ = InstanceKey{service, instance_->host().value(), static_cast<int>(instance_->port().value())};
  metadata_ = CopyMap(instance_->metadata());
  auto it = metadata_.find("internal-static-weight");
  if (it != metadata_.end()) {
    const std::string& text = it->second;
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number has to fill the whole text: "10" is taken, while "10x" parses as 10 but stops
    // early and is logged as invalid syntax, and 4294967296 is logged as out of range. After a
    // failure staticWeight_ keeps its initial value.
    if (ec == std::errc{} && end == text.data() + text.size() && !text.empty()) {
      staticWeight_ = value;
    } else if (auto* log = BaseLog()) {
      const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      log->Errorf("fail to parse {} as static weight, err: {}", text, why);
    }
  }
}

// The text getters return references into the message, valid as long as it lives. A wrapper that
// was not sent reads as an empty text, and likewise as 0 or false in the getters below.
const std::string& InstanceInProto::GetCampus() const { return instance_->location().campus().value(); }
const std::string& InstanceInProto::GetRegion() const { return instance_->location().region().value(); }
const std::string& InstanceInProto::GetZone() const { return instance_->location().zone().value(); }
const std::string& InstanceInProto::GetHost() const { return instance_->host().value(); }
const std::string& InstanceInProto::GetId() const { return instance_->id().value(); }
const std::string& InstanceInProto::GetLogicSet() const { return instance_->logic_set().value(); }
const std::string& InstanceInProto::GetProtocol() const { return instance_->protocol().value(); }
const std::string& InstanceInProto::GetRevision() const { return instance_->revision().value(); }
const std::string& InstanceInProto::GetVersion() const { return instance_->version().value(); }
const std::string& InstanceInProto::GetVpcId() const { return instance_->vpc_id().value(); }
uint32_t InstanceInProto::GetPort() const { return instance_->port().value(); }
uint32_t InstanceInProto::GetPriority() const { return instance_->priority().value(); }
int InstanceInProto::GetWeight() const { return static_cast<int>(instance_->weight().value()); }
// Goes by the presence of the health check message; the enable_health_check flag is not read.
bool InstanceInProto::IsEnableHealthCheck() const { return instance_->has_health_check(); }
bool InstanceInProto::IsHealthy() const { return instance_->healthy().value(); }
bool InstanceInProto::IsIsolated() const { return instance_->isolate().value(); }

// With the service's dynamic weight on, the wire weight already is the dynamic one and the static
// one sits in the metadata. An instance converted from weight 10 and dynamic weight 70 gives 70
// here and 10 from GetStaticWeight. With it off, the dynamic weight comes from the local value.
int InstanceInProto::GetDynamicWeight() const {
  if (enableDynamicWeight_) return GetWeight();
  return localValue_ ? localValue_->GetDynamicWeight() : 0;
}

int InstanceInProto::GetStaticWeight() const {
  return enableDynamicWeight_ ? static_cast<int>(staticWeight_) : GetWeight();
}

CircuitBreakerStatusPtr InstanceInProto::GetCircuitBreakerStatus() const {
  return localValue_ ? localValue_->GetCircuitBreakerStatus() : nullptr;
}
OutlierDetectorStatusPtr InstanceInProto::GetOutlierDetectorStatus() const {
  return localValue_ ? localValue_->GetOutlierDetectorStatus() : nullptr;
}
std::any InstanceInProto::GetExtendedData(int32_t pluginIndex) const {
  return localValue_ ? localValue_->GetExtendedData(pluginIndex) : std::any{};
}
void InstanceInProto::SetExtendedData(int32_t pluginIndex, std::any data) {
  // Without a local value the data is dropped without notice, and GetExtendedData goes on
  // returning an empty std::any.
  if (localValue_) localValue_->SetExtendedData(pluginIndex, std::move(data));
}
bool InstanceInProto::ToDetecting() { return localValue_ && localValue_->ToDetecting(); }
bool InstanceInProto::UnDetecting() { return localValue_ && localValue_->UnDetecting(); }
const local::SliceWindows& InstanceInProto::GetSliceWindows(int32_t pluginIndex) const {
  // The method returns a reference, so the fallback has to outlive the call; a local object would
  // leave it dangling.
  static const local::SliceWindows none;
  return localValue_ ? localValue_->GetSliceWindows(pluginIndex) : none;
}

// ---- ServiceInstancesInProto ----

ServiceInstancesInProto::ServiceInstancesInProto(cx_common::ClockPtr clock)
    : clock_(cx_common::OrSystemClock(std::move(clock))) {}

// Builds the list in a fixed order: head, instances, cluster view, tag. A null response gives an
// empty list that is not marked as initialized and has no cluster view.
ServiceInstancesInProtoPtr NewServiceInstancesInProto(DiscoverResponsePtr response, const LocalValueMaker& makeLocalValue,
                                                      SvcPluginValues pluginValues, ServiceLocalValuePtr svcLocalValue,
                                                      cx_common::ClockPtr clock) {
  auto list = std::make_shared<ServiceInstancesInProto>(std::move(clock));
  if (!response) return list;
  list->response_ = response;
  list->initialized_.store(true, std::memory_order_relaxed);
  list->pluginValues_ = std::move(pluginValues);
  list->svcLocalValue_ = std::move(svcLocalValue);
  if (response->has_service()) {
    // A bare pointer into the message, kept valid by response_, which the list holds.
    list->service_ = &response->service();
    list->metadata_ = CopyMap(list->service_->metadata());
  }
  // When the answer has no service, protobuf returns its default instance, so revision and key
  // come out empty.
  const v1::Service& svc = response->service();
  list->revision_ = svc.revision().value();
  list->key_ = ServiceKey{svc.namespace_().value(), svc.name().value()};

  const int count = response->instances_size();
  list->instances_.reserve(static_cast<size_t>(count));
  list->instancesMap_.reserve(static_cast<size_t>(count));
  list->svcIDSet_.reserve(static_cast<size_t>(count));
  std::vector<std::shared_ptr<InstanceInProto>> views;
  views.reserve(static_cast<size_t>(count));
  for (const v1::Instance& wire : response->instances()) {
    const std::string& id = wire.id().value();
    // The aliasing shared_ptr points at one instance but shares ownership of the whole answer, so
    // a view kept by a caller outlives the list without a copy.
    auto view = std::make_shared<InstanceInProto>(std::shared_ptr<const v1::Instance>(response, &wire), list->key_,
                                                  makeLocalValue ? makeLocalValue(id) : local::NewInstanceLocalValue());
    list->totalWeight_ += wire.weight().value();
    list->instances_.push_back(view);
    list->svcIDSet_.insert(id);
    // A later instance with the same id takes the map entry; both stay in the list.
    list->instancesMap_[id] = view;
    views.push_back(std::move(view));
  }

  // The cluster view takes the list's instances as they are when it is made, so it is made once
  // the list holds them all; the views are still private here, so their flag can follow it.
  std::shared_ptr<ServiceClusters> clusters = NewServiceClusters(list);
  if (auto* log = BaseLog()) {
    if (clusters->IsNearbyEnabled()) log->Infof("service {}::{} nearby enabled", list->key_.Namespace, list->key_.Service);
    if (clusters->IsDynamicWeightEnabled())
      log->Infof("service {}::{} dynamic weight enabled", list->key_.Namespace, list->key_.Service);
  }
  // The flag is set before AddInstance, so the cluster view meets each instance with its weight
  // getters already in their final mode.
  for (auto& view : views) {
    view->SetEnableDynamicWeight(clusters->IsDynamicWeightEnabled());
    clusters->AddInstance(*view);
  }
  // Stored only after all instances are added, so whoever loads the cache finds a filled view.
  list->clusterCache_.store(std::move(clusters));

  if (list->service_ && list->service_->metadata_size() > 0) {
    // Service metadata without this entry stores an empty tag; without any metadata no tag is
    // stored. GetTag returns an empty text in both cases.
    auto it = list->metadata_.find("internal-tag-new");
    list->tag_.store(std::make_shared<const std::string>(it != list->metadata_.end() ? it->second : std::string()));
  }
  return list;
}

InstancePtr ServiceInstancesInProto::GetInstance(const std::string& id) const {
  auto it = instancesMap_.find(id);
  return it != instancesMap_.end() ? it->second : nullptr;
}

InstanceLocalValuePtr ServiceInstancesInProto::GetInstanceLocalValue(const std::string& id) const {
  auto it = instancesMap_.find(id);
  return it != instancesMap_.end() ? it->second->GetInstanceLocalValue() : nullptr;
}

// Fills a new view on the side and swaps it in at the end, so readers see either the old view or
// the complete new one. shared_from_this requires that a shared_ptr owns the list. The instances
// keep the dynamic-weight flag they were given at creation.
void ServiceInstancesInProto::ReloadServiceClusters() const {
  if (!response_) return;  // the empty list has no cluster view
  std::shared_ptr<ServiceClusters> clusters = NewServiceClusters(shared_from_this());
  for (const InstancePtr& inst : instances_) clusters->AddInstance(*inst);
  clusterCache_.store(std::move(clusters));
}

std::string ServiceInstancesInProto::GetTag() const {
  // One load keeps the text alive while it is copied, even if ClearTag replaces it in between.
  auto tag = tag_.load();
  return tag ? *tag : std::string();
}

void ServiceInstancesInProto::ClearTag() const { tag_.store(std::make_shared<const std::string>()); }

bool ServiceInstancesInProto::IsServiceSupportIncrement() const {
  auto it = metadata_.find("internal-increment");
  return it != metadata_.end() && it->second == "true";
}

// Returns true when the weights differ from the stored ones. Comparison and replacement share one
// lock, so two equal updates arriving together raise the revision once.
bool ServiceInstancesInProto::UpdateDynamicWeight(const std::map<std::string, uint32_t>& weights) {
  std::lock_guard lock(dynamicWeightMu_);
  if (weights == instancesDynamicWeightMap_) {
    // At least 1 is stored, because CheckDynamicWeightExpired reads 0 as no time recorded.
    lastDynamicWeightUpdateTime_.store(std::max<int64_t>(1, SteadyNanos(*clock_)), std::memory_order_release);
    return false;
  }
  instancesDynamicWeightMap_ = weights;
  dynamicWeightRevision_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

bool ServiceInstancesInProto::CheckDynamicWeightExpired() const {
  const int64_t last = lastDynamicWeightUpdateTime_.load(std::memory_order_acquire);
  if (last == 0) return true;
  // The comparison is strict: an age of exactly kDynamicWeightFreshness still counts as fresh.
  return SteadyNanos(*clock_) - last > std::chrono::duration_cast<std::chrono::nanoseconds>(kDynamicWeightFreshness).count();
}

// ---- ServicesProto ----

ServicesProto::ServicesProto(DiscoverResponsePtr response) : response_(std::move(response)) {
  // Made before the null check, so an object without an answer has a rule cache too.
  ruleCache_ = NewRuleCache();
  if (!response_) return;
  const v1::Service& svc = response_->service();
  key_ = ServiceKey{svc.namespace_().value(), svc.name().value()};
  initialized_ = true;
  eventType_ = EventTypeOfResponseType(response_->type());
  // Points at the services inside the answer and shares its ownership, so the rule value stays
  // valid on its own.
  ruleValue_ = std::shared_ptr<const google::protobuf::RepeatedPtrField<v1::Service>>(response_, &response_->services());
  // Computed from the listed services; the revision in the answer's own service is not used.
  revision_ = GenServicesRevision(response_->services());
}

}  // namespace vestrel::model::pb

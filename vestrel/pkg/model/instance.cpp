#include "vestrel/pkg/model/instance.h"

#include <fmt/format.h>

namespace vestrel::model {

std::string_view DetectorStatusText(DetectorStatus status) {
  switch (status) {
    case DetectorStatus::Healthy:
      return "Healthy";
    case DetectorStatus::Dead:
      return "Dead";
  }
  return "Unknown";
}

std::string ToStringService(const ServiceMetadata* svc, bool printMeta) {
  if (svc == nullptr) return "nil";
  if (!printMeta) return fmt::format("{{service: {}, namespace: {}}}", svc->GetService(), svc->GetNamespace());
  // std::map keeps the keys ascending, the order the router's log lines are compared in.
  std::string meta = "map[";
  bool first = true;
  for (const auto& [k, v] : svc->GetMetadata()) {
    if (!first) meta += ' ';
    first = false;
    meta += k;
    meta += ':';
    meta += v;
  }
  meta += ']';
  return fmt::format("{{service: {}, namespace: {}, metadata: {}}}", svc->GetService(), svc->GetNamespace(), meta);
}

InstancesResponse::InstancesResponse(const InstancesResponse& other)
    : ServiceInfo(other),
      ServiceInstances(),
      FlowID(other.FlowID),
      TotalWeight(other.TotalWeight),
      Revision(other.Revision),
      Instances(other.Instances),
      Cluster(other.Cluster) {}

InstancesResponse& InstancesResponse::operator=(const InstancesResponse& other) {
  if (this == &other) return *this;
  ServiceInfo::operator=(other);
  FlowID = other.FlowID;
  TotalWeight = other.TotalWeight;
  Revision = other.Revision;
  Instances = other.Instances;
  Cluster = other.Cluster;
  // The old cache may name instances the new list no longer has.
  instanceMap_.Range([this](const std::string& id, const InstancePtr&) {
    instanceMap_.Delete(id);
    return true;
  });
  return *this;
}

InstancePtr InstancesResponse::GetInstance(const std::string& id) const {
  if (std::optional<InstancePtr> hit = instanceMap_.Load(id)) return *hit;
  for (const InstancePtr& inst : Instances) {
    if (inst != nullptr && inst->GetId() == id) {
      // Two tasks that miss together both walk and store the same instance: harmless.
      instanceMap_.Store(id, inst);
      return inst;
    }
  }
  return nullptr;
}

}  // namespace vestrel::model

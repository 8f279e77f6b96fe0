// What the service cache reporter makes of what it sees: the instance difference of one cache
// event with the state texts of its instances, the breaker transition of a status pair, the
// monitor records of drained change lists, and the one-line texts of those records for the logs.
//
// Pure functions over their arguments; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "monitor/vestrel/v1/circuitbreak.pb.h"
#include "monitor/vestrel/v1/response.pb.h"
#include "monitor/vestrel/v1/sdkcache.pb.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/model/types.h"
#include "vestrel/pkg/plugin/statreporter/serviceinfo/status_list.h"

namespace vestrel::plugin::statreporter::serviceinfo {

// "healthy:true;isolate:false;weight:100".
std::string totalInstanceInfo(const model::Instance& instance);
// The state text of an instance whose health, isolation or weight changed ("healthy:true to
// false;isolate:false;weight:100"); none when all three are equal, whatever else changed.
std::optional<std::string> getModifiedInstance(const model::Instance& before, const model::Instance& after);

// The instance difference of one cache event with the two revisions it is between.
struct InstancesDifference {
  v1::InstancesChange change;
  std::string oldRevision;
  std::string newRevision;
};
// OnServiceAdded: every new instance added; OnServiceDeleted: every old one deleted;
// OnServiceUpdated: instances by id added, modified (state texts above) or deleted.
InstancesDifference calculateInstancesChange(model::PluginEventType event, const model::ServiceInstances* before,
                                             const model::ServiceInstances* after);

// The recorded change of a breaker status (1 Open, 2 HalfOpen, 3 Close; any other number gives
// Unknown) after the previous one (none for an instance's first status), or the error
// "invalid pre cb status for the current status <n>" for a pair that cannot follow each other.
cx_common::Result<v1::StatusChange> createCircuitBreakNode(int current, std::optional<int> previous);

google::protobuf::Timestamp TimestampOf(cx_common::WallTime t);

// One revision per drained node: time, number, revision text (and the instance change for
// instance lists).
void fillRevisions(const DrainedNodes& drained, google::protobuf::RepeatedPtrField<v1::RevisionHistory>* out);
void fillInstancesChange(const DrainedNodes& drained, v1::InstancesHistory* out);

// Compact one-line texts of the records, written field by field (absent and zero fields left
// out, as the text format leaves them out).
std::string ServiceInfoText(const v1::ServiceInfo& r);
std::string MeshResourceInfoText(const v1::MeshResourceInfo& r);
std::string ServiceCircuitbreakText(const v1::ServiceCircuitbreak& r);
std::string ReplyText(const v1::StatResponse& r);

}  // namespace vestrel::plugin::statreporter::serviceinfo

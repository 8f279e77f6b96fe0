// What the registry client's local registry makes of an answer it has read (from the registry or
// from a cache file): the cached value of the answer's event type, as the local cache builds it,
// rules validated into their rule cache. Shared by the registry_answer and registry_cache
// targets. A rule set that does not validate is an error value with a text.
#pragma once

#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "v1/model/response.pb.h"
#include "vestrel/pkg/model/local/local_value.h"
#include "vestrel/pkg/model/pb/instances.h"
#include "vestrel/pkg/model/pb/rule_values.h"

namespace cx_fuzz {

inline void ExpectValidOrText(const cx_common::Status& st) {
  if (!st) FUZZ_EXPECT(!st.error().Text().empty());
}

// The value of `type` made of `answer` (sorted as the client sorts answers first), and a walk over
// what readers of it look at.
inline void BuildCachedValue(vestrel::model::EventType type, const std::shared_ptr<::api::v1::model::DiscoverResponse>& answer) {
  namespace model = vestrel::model;
  namespace pb = vestrel::model::pb;
  if (type == model::EventInstances) pb::SortInstances(*answer);
  if (type == model::EventRouting && answer->has_routing()) pb::SortNearbyDestinations(*answer->mutable_routing());
  switch (type) {
    case model::EventInstances: {
      auto list = pb::NewServiceInstancesInProto(
          answer, [](const std::string&) { return model::local::NewInstanceLocalValue(); }, {},
          model::local::NewServiceLocalValue());
      for (const auto& instance : list->GetInstances()) FUZZ_EXPECT(list->GetInstance(instance->GetId()) != nullptr);
      list->ReloadServiceClusters();
      break;
    }
    case model::EventRouting: ExpectValidOrText(std::make_shared<pb::ServiceRuleInProto>(answer)->ValidateAndBuildCache()); break;
    case model::EventRateLimiting:
      ExpectValidOrText(std::make_shared<pb::ServiceRateLimitRuleInProto>(
                            answer, [](std::string_view action) { return action == "reject" || action == "unirate"; })
                            ->ValidateAndBuildCache());
      break;
    case model::EventMeshConfig: (void)std::make_shared<pb::MeshConfigProto>(answer); break;
    case model::EventMesh: (void)std::make_shared<pb::MeshProto>(answer); break;
    default: (void)std::make_shared<pb::ServicesProto>(answer); break;
  }
}

}  // namespace cx_fuzz

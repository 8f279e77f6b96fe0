// The registry's answers before they become cached values: the check of a version-1 discover
// answer against the key it should belong to, the key an answer belongs to, and the conversion
// of a version-2 instance watch answer into its version-1 form.
//
// Stateless; safe from any number of tasks.
#pragma once

#include <memory>
#include <optional>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/model/types.h"

namespace google::protobuf {
class Message;
}
namespace api::v1::model {
class DiscoverResponse;
}
namespace api::v2::model {
class WatchRsp;
}

namespace vestrel::model::pb {

// A server code class 500 fails with 2002 and the answer's info; an answer type without event
// type, an answer without service, or (with `expected`) another namespace, service or event type
// fails with 2005. Texts read "receive <code> from discover, message is <why>".
cx_common::Status ValidateDiscoverResponse(const std::optional<ServiceEventKey>& expected,
                                           const ::api::v1::model::DiscoverResponse& response);

// Namespace and name of the answer's service, and the event type of its answer type.
ServiceEventKey GetEventKey(const ::api::v1::model::DiscoverResponse& response);

// A message that is no dynamic-weight answer fails with 2003, a server code class 500 with 2002
// and the answer's info, an answer without key or (with `expected`) of another namespace or
// service with 2005. Texts read "receive <code> from dynamic_weight, message is <why>".
cx_common::Status ValidateDynamicWeightMessage(const std::optional<ServiceKey>& expected,
                                               const google::protobuf::Message& message);

// The version-1 form of a version-2 watch answer: the head (code, info, type, the service with
// the increment tags as "internal-tag-new", "internal-tag-old" and "internal-service-revision"
// metadata; an empty service when the answer has none) and, by the answer type, the instances
// (with the dynamic weight as the weight when the service's "internal-enable-dynamic-weight" is
// "true", the static one then kept in "internal-static-weight"), the routing (destinations
// without priority or weight get 9 and 100) or the rate-limit rules. Every other type (an
// increment among them) gives the head alone. Empty texts stay absent wrappers, numbers and flags
// are always present; match-string values are always present, while nearby match strings the
// server left out stay out. Never fails.
cx_common::Result<std::shared_ptr<::api::v1::model::DiscoverResponse>> V2WatchRspToV1DiscoverResponse(
    const ::api::v2::model::WatchRsp& watch);

}  // namespace vestrel::model::pb

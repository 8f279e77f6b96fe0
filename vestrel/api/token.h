// The identity a new client gives itself (SDKToken) and the location answer a consumer reads
// from its client's value context.
#pragma once

#include <optional>
#include <string>

#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/model/value_context.h"

namespace vestrel::api {

// The first non-empty of "CONTAINER_NAME", "TAMBIK_POD_NAME", "POD_NAME" and "MY_POD_NAME", in
// this order; empty when none is set.
std::string PodName();

// A fresh identity: the api section's bind address, the process id, a fresh upper-case v4 UUID
// (also the client's context id), this library's client tag, the tree's client version, the pod
// name and "HOSTNAME".
model::SDKToken NewSDKToken(const config::ConfigurationImpl& cfg);

// The current location of the value context (IP from its host), none while it has none.
std::optional<model::LocationResponse> GetLocation(const model::ValueContext& values);

}  // namespace vestrel::api

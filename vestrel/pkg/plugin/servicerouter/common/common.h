// What the routers share: the checks every rule-reading router runs before it reads a rule or a
// location (ValidateParams, checkRouteRule), the Routing record inside a route rule, the bounded
// compile of the patterns that arrive with a lookup, and the "map[k:v ...]" text of metadata in
// the routers' error texts.
//
// Everything here is stateless and safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/model/rules.h"
#include "vestrel/pkg/plugin/servicerouter/servicerouter.h"

namespace api::v1::model {
class Routing;
}

namespace vestrel::plugin::servicerouter::common {

// The lookup can be routed: a route info with its destination service, and route rules that are
// each absent or initialised without a validation error. Fails with the first fault, as an SDK
// error: 1001 for a missing route info or destination, or a rule not initialised; 1011 with the
// validation error as cause for an invalid rule.
cx_common::Status ValidateParams(const RouteInfo* info);
// The first two checks of ValidateParams: a route info with its destination service.
cx_common::Status checkRouteInfo(const RouteInfo* info);
// One rule of ValidateParams; no rule is no fault.
cx_common::Status checkRouteRule(const model::ServiceRule* rule);

// The Routing record the rule carries, null when its value is none or of another kind.
const api::v1::model::Routing* RoutingOf(const model::ServiceRule& rule);

// Limits of a pattern compiled while a lookup runs (a PARAMETER pattern comes from the caller's
// metadata, a VARIABLE one from the process environment): nothing outside the rule's own check
// can make a lookup compile a huge expression or hold much memory for it.
inline constexpr size_t kMaxCallPatternLength = 1024;
inline constexpr int64_t kCallPatternMaxMem = 1 << 20;

// The pattern compiled for one use, within the limits above. The error text names what is wrong
// with the pattern but never quotes it, since a variable's value may be a secret.
cx_common::Result<model::RegexMatcher> CompileCallPattern(std::string_view pattern);

// Whether the expression finds a match anywhere in the text (an unanchored search).
bool RegexFinds(const model::RegexMatcher& re, std::string_view text);

// "map[k1:v1 k2:v2]", keys ascending.
std::string MapText(const model::StringMap& values);

}  // namespace vestrel::plugin::servicerouter::common

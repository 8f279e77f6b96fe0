/*
 * Turns a registry answer into a cached rule or mesh value and prepares rule values for lookup. A
 * constructor reads the service key and event type through Init, then has its assistant pick the
 * rule message out of the answer; the mesh values point straight at their part of it.
 * ValidateAndBuildCache hands that message to Prepare, which fills defaults before validating, as
 * the checks rely on the defaulted form. Validation walks the matchers down to
 * BuildCacheForMatchString, fills the value's rule cache along the way and returns at the first
 * error, so entries cached before it remain.
 */
#include "vestrel/pkg/model/pb/rule_values.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "v1/model/response.pb.h"
#include "vestrel-server-api/codec/json.h"
#include "vestrel/pkg/model/pb/instances.h"

namespace vestrel::model::pb {

namespace {

cx_common::Error RuleError(std::string text) { return cx_common::Error(cx_common::ErrorKind::kInvalidArgument, std::move(text)); }

// Serves error texts: when the conversion fails the text is left blank, so the validation error
// being reported is not replaced by a JSON one.
std::string JsonOrEmpty(const google::protobuf::Message& msg) {
  cx_common::Result<std::string> json = vestrel_server_api::codec::ToJson(msg);
  return json.has_value() ? *json : std::string();
}

// Rule texts go into errors and logs: the service token must not go with them.
std::string MaskedRuleJson(const v1::Rule& rule) {
  if (!rule.has_service_token()) return JsonOrEmpty(rule);
  // The rule belongs to the cached answer, so the mask goes on a copy; writing it in place would
  // destroy the token for later readers.
  v1::Rule copy = rule;
  copy.mutable_service_token()->set_value("******");
  return JsonOrEmpty(copy);
}

// The value type is checked before the matcher is prepared, so a VARIABLE is refused here with the
// nearby message, even when its value is empty.
cx_common::Status NearbyServiceMatcher(const v1::MatchString& matcher, std::string_view what, RuleCache& cache) {
  if (matcher.value_type() != v1::MatchString::TEXT)
    return cx_common::Fail(RuleError(fmt::format("nearby route {} value type is {}, but which must be {}", what,
                                                 v1::MatchString::ValueType_Name(matcher.value_type()),
                                                 v1::MatchString::ValueType_Name(v1::MatchString::TEXT))));
  return BuildCacheForMatchString(&matcher, cache);
}

// Takes each route's service matchers first, then its rules. Errors come back as the matcher check
// words them, without the route text that ValidateRoutes adds.
cx_common::Status ValidateNearbyRoutes(const google::protobuf::RepeatedPtrField<v1::NearyRoute>& routes, RuleCache& cache) {
  for (const v1::NearyRoute& route : routes) {
    if (route.has_service()) {
      if (auto st = NearbyServiceMatcher(route.service().namespace_(), "namespace", cache); !st) return st;
      if (auto st = NearbyServiceMatcher(route.service().service(), "service", cache); !st) return st;
    }
    for (const auto& rule : route.rules()) {
      // Generic, so that one body serves both sources and destinations; it needs just the three
      // accessors. A part that is absent reads as the default matcher and passes.
      auto three = [&](const auto& part) -> cx_common::Status {
        for (const v1::MatchString* m : {&part.region(), &part.zone(), &part.campus()}) {
          if (auto st = BuildCacheForMatchString(m, cache); !st) return st;
        }
        return cx_common::Ok();
      };
      if (rule.has_source()) {
        if (auto st = three(rule.source()); !st) return st;
      }
      for (const auto& dst : rule.destinations()) {
        if (auto st = three(dst); !st) return st;
      }
    }
  }
  return cx_common::Ok();
}

// The direction goes into the error text alone; inbound and outbound routes get the same checks.
// The text carries the one source or destination that failed, not the whole route.
cx_common::Status ValidateRoutes(const google::protobuf::RepeatedPtrField<v1::Route>& routes, std::string_view direction,
                                 RuleCache& cache) {
  for (const v1::Route& route : routes) {
    for (const v1::Source& src : route.sources()) {
      if (auto st = BuildCacheFromMatcher(src.metadata(), cache); !st)
        return cx_common::Fail(RuleError(fmt::format("fail to validate {} source route, error is {}, route text is\n{}",
                                                     direction, st.error().Text(), JsonOrEmpty(src))));
    }
    for (const v1::Destination& dst : route.destinations()) {
      if (auto st = BuildCacheFromMatcher(dst.metadata(), cache); !st)
        return cx_common::Fail(RuleError(fmt::format("fail to validate {} destination route, error is {}, route text is\n{}",
                                                     direction, st.error().Text(), JsonOrEmpty(dst))));
    }
  }
  return cx_common::Ok();
}

// Keeps the enabled routes, with destination defaults filled where the wrapper is absent.
void CleanRoutes(google::protobuf::RepeatedPtrField<v1::Route>* routes) {
  // Collecting into a second list keeps the order of the remaining routes: of three routes with
  // the middle one disabled, the first and third end up at indexes 0 and 1.
  google::protobuf::RepeatedPtrField<v1::Route> kept;
  for (v1::Route& route : *routes) {
    // An absent wrapper reads as false, so a route that says nothing about it is kept.
    if (route.disable().value()) continue;
    for (v1::Destination& dst : *route.mutable_destinations()) {
      // Tests presence, not value: a weight or priority sent as 0 stays 0, and just a missing one
      // is filled.
      if (!dst.has_weight()) dst.mutable_weight()->set_value(100);
      if (!dst.has_priority()) dst.mutable_priority()->set_value(9);
    }
    kept.Add(std::move(route));
  }
  // After the swap the caller's list holds the kept routes, while the disabled and moved-from ones
  // are destroyed with the local list.
  routes->Swap(&kept);
}

// Here the flag is a plain bool rather than a wrapper, and no destination defaults are filled.
void CleanNearbyRoutes(google::protobuf::RepeatedPtrField<v1::NearyRoute>* routes) {
  google::protobuf::RepeatedPtrField<v1::NearyRoute> kept;
  for (v1::NearyRoute& route : *routes) {
    if (!route.disable()) kept.Add(std::move(route));
  }
  routes->Swap(&kept);
}

// A duration as the JSON mapping allows it: seconds within ±10,000 years, nanos below one second
// and of the seconds' sign.
cx_common::Result<std::chrono::nanoseconds> ToDuration(const google::protobuf::Duration& d) {
  constexpr int64_t kMaxSeconds = 315576000000;
  const int64_t s = d.seconds();
  const int32_t n = d.nanos();
  if (s < -kMaxSeconds || s > kMaxSeconds)
    return cx_common::Fail(RuleError(fmt::format("duration: {}s: seconds out of range", s)));
  if (n <= -1000000000 || n >= 1000000000)
    return cx_common::Fail(RuleError(fmt::format("duration: {}s {}ns: nanos out of range", s, n)));
  // Zero seconds go with nanos of either sign; -1 s with 500000000 ns is refused.
  if ((s < 0 && n > 0) || (s > 0 && n < 0))
    return cx_common::Fail(RuleError(fmt::format("duration: {}s {}ns: seconds and nanos with different signs", s, n)));
  // Beyond what nanoseconds in 64 bits hold, the value saturates: it is long enough either way.
  constexpr int64_t kMaxNanoSeconds = INT64_MAX / 1000000000 - 1;
  // The limit works out at 9223372035 s. One second less than the quotient leaves room for the
  // nanos: 9223372035 s plus 999999999 ns still fits, while 9223372036 s saturates.
  if (s > kMaxNanoSeconds) return std::chrono::nanoseconds(INT64_MAX);
  if (s < -kMaxNanoSeconds) return std::chrono::nanoseconds(INT64_MIN);
  return std::chrono::nanoseconds(s * 1000000000 + n);
}

// Looks at the labels and amounts of a rule; other matchers it may carry are not prepared. A rule
// without amounts passes.
cx_common::Status ValidateRuleMatchersAndAmounts(const v1::Rule& rule, RuleCache& cache) {
  if (auto st = BuildCacheFromMatcher(rule.labels(), cache); !st) return st;
  for (const v1::Amount& amount : rule.amounts()) {
    if (!amount.has_validduration()) return cx_common::Fail(RuleError("amount.validDuration must be greater and equals to 1s"));
    auto d = ToDuration(amount.validduration());
    if (!d) return cx_common::Fail(d.error());
    // Compared in nanoseconds, so 999999999 ns fails and exactly 1 s passes; negative durations
    // that ToDuration accepts are refused here too.
    if (*d < std::chrono::seconds(1)) return cx_common::Fail(RuleError("amount.validDuration must be greater and equals to 1s"));
  }
  return cx_common::Ok();
}

}  // namespace

cx_common::Status BuildCacheForMatchString(const v1::MatchString* matcher, RuleCache& cache) {
  // Replacing null with the default instance lets the checks below work on one reference without
  // further null tests.
  const v1::MatchString& m = matcher ? *matcher : v1::MatchString::default_instance();
  if (m.value_type() == v1::MatchString::VARIABLE && m.value().value().empty())
    return cx_common::Fail(RuleError("value of variable type can not be empty"));
  // Just literal text can be compiled ahead. For the other value types the string is not taken as
  // the expression itself, so "a(" as a PARAMETER passes.
  if ((m.type() == v1::MatchString::REGEX || m.type() == v1::MatchString::INVERT_REGEX) &&
      m.value_type() == v1::MatchString::TEXT) {
    const std::string& text = m.value().value();
    // The compiled matcher is not used here; the call is made for its effect on the cache and for
    // the error.
    auto compiled = GetOrCompileRegexMatcher(cache, text);
    if (!compiled)
      return cx_common::Fail(RuleError(fmt::format("invalid regex expression {}, error is {}", text, compiled.error().Text())));
  }
  return cx_common::Ok();
}

cx_common::Status BuildCacheFromMatcher(const MatcherMap& matchers, RuleCache& cache) {
  std::vector<const MatcherMap::value_type*> entries;
  entries.reserve(matchers.size());
  for (const auto& entry : matchers) entries.push_back(&entry);
  // Iteration order of a protobuf map is unspecified. Sorting by key makes the reported error
  // repeatable: with bad expressions under "a" and "b", it is the one under "a". Pointers are
  // sorted to avoid copying the matchers.
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* entry : entries) {
    if (auto st = BuildCacheForMatchString(&entry->second, cache); !st) return st;
  }
  return cx_common::Ok();
}

// ---- routing ----

ServiceRuleAssistant::RuleValue RoutingAssistant::ParseRuleValue(const std::shared_ptr<v1::DiscoverResponse>& response) const {
  // The empty result has a null message and an empty revision, which the constructor and Validate
  // both accept.
  if (!response || !response->has_routing()) return {};
  // The cached answer stays as it came; only the copy is cleaned.
  auto routing = std::make_shared<v1::Routing>(response->routing());
  CleanRoutes(routing->mutable_inbounds());
  CleanRoutes(routing->mutable_outbounds());
  CleanNearbyRoutes(routing->mutable_nearby_inbounds());
  CleanNearbyRoutes(routing->mutable_nearby_outbounds());
  // Taken before the return statement, since moving the pointer into the result leaves routing
  // null.
  std::string revision = routing->revision().value();
  return {std::move(routing), std::move(revision)};
}

cx_common::Status RoutingAssistant::Validate(const google::protobuf::Message* message, RuleCache& cache) const {
  const auto* routing = dynamic_cast<const v1::Routing*>(message);
  // A null message also ends here, so an answer without routing counts as valid.
  if (!routing) return cx_common::Ok();
  if (auto st = ValidateRoutes(routing->inbounds(), "inbound", cache); !st) return st;
  if (auto st = ValidateRoutes(routing->outbounds(), "outbound", cache); !st) return st;
  if (auto st = ValidateNearbyRoutes(routing->nearby_outbounds(), cache); !st) return st;
  return ValidateNearbyRoutes(routing->nearby_inbounds(), cache);
}

// ---- rate limits ----

bool RateLimitRuleLess(const v1::Rule& a, const v1::Rule& b) {
  // Used for the message as well as for the grouped sets, so both follow one order. Rules equal in
  // priority and id are equivalent, and std::sort leaves their relative order open.
  if (a.priority().value() != b.priority().value()) return a.priority().value() < b.priority().value();
  return a.id().value() < b.id().value();
}

// The returned pointer shares ownership of the whole answer while pointing at its rate-limit part,
// so holding the message keeps the answer alive.
ServiceRuleAssistant::RuleValue RateLimitingAssistant::ParseRuleValue(
    const std::shared_ptr<v1::DiscoverResponse>& response) const {
  if (!response || !response->has_ratelimit()) return {};
  // The answer's own message: its preparation is meant to show in the cached answer.
  std::shared_ptr<v1::RateLimit> message(response, response->mutable_ratelimit());
  std::string revision = message->revision().value();
  return {std::move(message), std::move(revision)};
}

// Has to run before Validate, which compares the action as it stands after lowering and reads the
// percentage after the default is in.
void RateLimitingAssistant::SetDefault(google::protobuf::Message* message) const {
  auto* rateLimit = dynamic_cast<v1::RateLimit*>(message);
  if (!rateLimit || rateLimit->rules_size() == 0) return;
  auto* rules = rateLimit->mutable_rules();
  // Sorting the element pointers keeps every rule object (a rule-cache key) where it is.
  std::sort(rules->pointer_begin(), rules->pointer_end(),
            [](const v1::Rule* a, const v1::Rule* b) { return RateLimitRuleLess(*a, *b); });
  for (v1::Rule& rule : *rules) {
    // Covers an absent action and one sent as an empty string alike.
    if (rule.action().value().empty()) {
      rule.mutable_action()->set_value("reject");
    } else {
      std::string lower = rule.action().value();
      // The unsigned char parameter matters: std::tolower is undefined for negative values, which
      // a plain char can give for bytes above 127.
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      rule.mutable_action()->set_value(std::move(lower));
    }
    // An absent report reads as the default instance without a percentage, so the mutable calls
    // create both the report and its 80. A percentage sent as 0 is left alone.
    if (!rule.report().has_amountpercent()) rule.mutable_report()->mutable_amountpercent()->set_value(80);
  }
}

cx_common::Status RateLimitingAssistant::Validate(const google::protobuf::Message* message, RuleCache& cache) const {
  const auto* rateLimit = dynamic_cast<const v1::RateLimit*>(message);
  if (!rateLimit) return cx_common::Ok();
  for (const v1::Rule& rule : rateLimit->rules()) {
    if (auto st = ValidateRuleMatchersAndAmounts(rule, cache); !st)
      return cx_common::Fail(RuleError(fmt::format("fail to validate rate limit rule, error is {}, rule text is\n{}",
                                                   st.error().Text(), MaskedRuleJson(rule))));
    // The longest amount wins: 1 s and 60 s give 60 s. A rule without amounts keeps 0.
    std::chrono::nanoseconds maxDuration{0};
    for (const v1::Amount& amount : rule.amounts()) {
      auto d = ToDuration(amount.validduration());
      if (d && *d > maxDuration) maxDuration = *d;
    }
    const uint32_t percent = rule.report().amountpercent().value();
    if (percent > 100)
      return cx_common::Fail(
          RuleError(fmt::format("fail to parse reportAmount in rate limit rule, value {} must in (0, 100]", percent)));
    const std::string& action = rule.action().value();
    // The empty function is tested first because calling it would throw std::bad_function_call.
    if (!registered_ || !registered_(action))
      return cx_common::Fail(RuleError(fmt::format("behavior plugin {} not registered", action)));
    // Stored last, so a rule that fails one of the checks above gets no entry. The key is the
    // rule's address, which holds as long as the rule object stays where it is.
    cache.SetMessageCache(&rule, RateLimitRuleCache{maxDuration});
  }
  return cx_common::Ok();
}

// ---- wrappers ----

template <typename Interface>
void ProtoValue<Interface>::Init(const v1::DiscoverResponse& response) {
  // An answer without a service gives two empty strings, and the value still counts as
  // initialised.
  key_ = ServiceKey{response.service().namespace_().value(), response.service().name().value()};
  initialized_ = true;
  eventType_ = EventTypeOfResponseType(response.type());
}
// Init is defined in this source file, so each interface needs its explicit instantiation here;
// another one without such a line would fail to link.
template class ProtoValue<ServiceRule>;
template class ProtoValue<MeshConfig>;
template class ProtoValue<Mesh>;

// A null message is fine: both assistants then change nothing and report success.
cx_common::Status RuleValueBase::Prepare(const ServiceRuleAssistant& assistant, google::protobuf::Message* message) {
  assistant.SetDefault(message);
  cx_common::Status st = assistant.Validate(message, *ruleCache_);
  if (!st) validateError_ = st.error();
  return st;
}

ServiceRuleInProto::ServiceRuleInProto(std::shared_ptr<v1::DiscoverResponse> response) {
  if (!response) return;
  Init(*response);
  ServiceRuleAssistant::RuleValue parsed = assistant_.ParseRuleValue(response);
  // The static cast is sound because RoutingAssistant puts nothing but a v1::Routing, or null,
  // into Message.
  routing_ = std::static_pointer_cast<v1::Routing>(parsed.Message);
  revision_ = std::move(parsed.Revision);
  // std::any_cast matches the exact type, so the pointer is converted to its const form before it
  // is stored; readers must ask for that form. With no routing in the answer, value_ holds a null
  // pointer rather than being empty.
  value_ = std::shared_ptr<const v1::Routing>(routing_);
}

ServiceRateLimitRuleInProto::ServiceRateLimitRuleInProto(std::shared_ptr<v1::DiscoverResponse> response,
                                                         RateLimiterNameCheck registered)
    : sets_(std::make_shared<RateLimitRuleSets>()), assistant_(std::move(registered)) {
  // Set before the early returns, so GetValue gives a set map even without an answer. It shares
  // the map with sets_, so the groups added below show through it.
  value_ = std::shared_ptr<const RateLimitRuleSets>(sets_);
  if (!response) return;
  Init(*response);
  ServiceRuleAssistant::RuleValue parsed = assistant_.ParseRuleValue(response);
  message_ = std::static_pointer_cast<v1::RateLimit>(parsed.Message);
  revision_ = std::move(parsed.Revision);
  if (!message_) return;
  // Rules without a parent id gather under the empty key. The sets keep bare pointers into the
  // message, which message_ keeps alive.
  for (const v1::Rule& rule : message_->rules()) (*sets_)[rule.parent_id().value()].Rules.push_back(&rule);
  // The message itself is not ordered until SetDefault runs, so each set is sorted here on its
  // own.
  for (auto& [parent, set] : *sets_) {
    std::sort(set.Rules.begin(), set.Rules.end(), [](const v1::Rule* a, const v1::Rule* b) { return RateLimitRuleLess(*a, *b); });
  }
}

cx_common::Status ServiceRuleInProto::ValidateAndBuildCache() { return Prepare(assistant_, routing_.get()); }
cx_common::Status ServiceRateLimitRuleInProto::ValidateAndBuildCache() { return Prepare(assistant_, message_.get()); }

MeshConfigProto::MeshConfigProto(std::shared_ptr<const v1::DiscoverResponse> response) {
  if (!response) return;
  Init(*response);
  if (response->has_meshconfig()) {
    // Shares ownership of the answer, so the configuration lives as long as this value does. When
    // it is absent, value_ stays an empty std::any.
    value_ = std::shared_ptr<const v1::MeshConfig>(response, &response->meshconfig());
    revision_ = response->meshconfig().revision().value();
  }
}

const v1::MeshConfig* MeshConfigProto::GetMeshConfig() const {
  // The pointer form of any_cast gives null for an empty value instead of throwing, which covers
  // both a missing answer and a missing configuration.
  const auto* held = std::any_cast<std::shared_ptr<const v1::MeshConfig>>(&value_);
  return held ? held->get() : nullptr;
}

// Works as MeshConfigProto does; without a mesh the revision stays empty, though key and event
// type are set.
MeshProto::MeshProto(std::shared_ptr<const v1::DiscoverResponse> response) {
  if (!response) return;
  Init(*response);
  if (response->has_mesh()) {
    value_ = std::shared_ptr<const v1::Mesh>(response, &response->mesh());
    revision_ = response->mesh().revision().value();
  }
}

}  // namespace vestrel::model::pb

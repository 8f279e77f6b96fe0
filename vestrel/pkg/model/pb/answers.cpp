/*
 * Checks discovery and dynamic-weight answers against the key that was asked for, and rewrites
 * version-2 watch answers as version-1 discover messages. The conversion sets code and type,
 * copies the service, and then fills only the part that belongs to the watch type: routing,
 * rate-limit rules or instances. Version 2 uses plain values where version 1 often has wrapper
 * messages, so the helpers settle, field by field, whether an empty value stays absent or becomes
 * present. The checks stop at the first failure, and no state is kept between calls.
 */
#include "vestrel/pkg/model/pb/answers.h"

#include <fmt/format.h>

#include "v1/model/dynamicweightapi.pb.h"
#include "v1/model/response.pb.h"
#include "v2/model/request.pb.h"
#include "vestrel-server-api/codec/json.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/pb/instances.h"

namespace vestrel::model::pb {

namespace {

// The code is used twice, as the error's own code and inside its text, so callers can branch on it
// without parsing the message.
cx_common::Error DiscoverError(ErrCode code, const std::string& message) {
  return MakeSDKError(Version::kCurrent, code, std::nullopt,
                      fmt::format("receive {} from discover, message is {}", code, message));
}

// An empty version-2 text stays an absent wrapper.
template <typename Msg>
void SetText(google::protobuf::StringValue* (Msg::*mut)(), Msg& msg, const std::string& text) {
  // In protobuf, calling a mutable_ accessor already makes the field present, so the text has to
  // be tested before the member pointer is called.
  if (!text.empty()) (msg.*mut)()->set_value(text);
}

cx_common::Error DynamicWeightErrorText(ErrCode code, const std::string& message) {
  return MakeSDKError(Version::kCurrent, code, std::nullopt,
                      fmt::format("receive {} from dynamic_weight, message is {}", code, message));
}

// An empty version-2 text stays an absent wrapper; a non-empty one becomes a present one.
template <typename Set>
void Opt(const std::string& text, Set&& mutableField) {
  // The accessor arrives as a callable and runs only for non-empty text; passing its result
  // instead would create the wrapper before the test.
  if (!text.empty()) mutableField()->set_value(text);
}

void MatchTo(const v2::MatchString& in, v1::MatchString& out) {
  // Compared as a plain number: anything outside EXACT to KEY_NOT_EXIST becomes EXACT, so an
  // unexpected number is never cast to the version-1 enum.
  const int t = in.type();
  out.set_type(t >= v1::MatchString::EXACT && t <= v1::MatchString::KEY_NOT_EXIST
                   ? static_cast<v1::MatchString::MatchStringType>(t)
                   : v1::MatchString::EXACT);
  // Match values are always present, even when empty.
  out.mutable_value()->set_value(in.value());
  // The same guard for the value type, with TEXT as the fallback.
  const int vt = in.value_type();
  out.set_value_type(vt >= v1::MatchString::TEXT && vt <= v1::MatchString::VARIABLE
                         ? static_cast<v1::MatchString::ValueType>(vt)
                         : v1::MatchString::TEXT);
}

template <typename InMap, typename OutMap>
void MatchMapTo(const InMap& in, OutMap& out) {
  // out[k] creates the entry and MatchTo sets all three of its fields, so nothing from an earlier
  // entry under the same key would remain.
  for (const auto& [k, v] : in) MatchTo(v, out[k]);
}

// An absent input reads as zero seconds and zero nanos. Callers pass a mutable_ field as the
// output, so the result is a present duration of zero, not an absent one.
void DurationTo(const google::protobuf::Duration& in, google::protobuf::Duration& out) {
  out.set_seconds(in.seconds());
  out.set_nanos(in.nanos());
}

// Appends the sources and destinations in their incoming order. Empty texts stay absent, while the
// numbers and flags of a destination are always present in the output.
void RouteTo(const v2::Route& in, v1::Route& out) {
  for (const auto& src : in.sources()) {
    v1::Source& o = *out.add_sources();
    Opt(src.service(), [&] { return o.mutable_service(); });
    Opt(src.namespace_(), [&] { return o.mutable_namespace_(); });
    Opt(src.to_service(), [&] { return o.mutable_to_service(); });
    Opt(src.to_namespace(), [&] { return o.mutable_to_namespace(); });
    MatchMapTo(src.metadata(), *o.mutable_metadata());
  }
  for (const auto& dst : in.destinations()) {
    v1::Destination& o = *out.add_destinations();
    Opt(dst.service(), [&] { return o.mutable_service(); });
    Opt(dst.namespace_(), [&] { return o.mutable_namespace_(); });
    Opt(dst.transfer(), [&] { return o.mutable_transfer(); });
    MatchMapTo(dst.metadata(), *o.mutable_metadata());
    // Presence decides, not the value: a missing priority becomes 9 and a missing weight 100, but
    // a priority or weight sent as 0 stays 0.
    o.mutable_priority()->set_value(dst.has_priority() ? dst.priority().value() : 9);
    o.mutable_weight()->set_value(dst.has_weight() ? dst.weight().value() : 100);
    o.mutable_isolate()->set_value(dst.isolate());
    o.mutable_invert_match()->set_value(dst.invert_match());
  }
  // A missing threshold is written out as a present 0, whereas a missing disable below stays
  // absent.
  out.mutable_health_threshold()->set_value(in.has_health_threshold() ? in.health_threshold().value() : 0);
  // Cast by number, so both versions of the enum have to number their actions alike.
  out.set_degrade_action(static_cast<v1::Route::DegradeAction>(in.degrade_action()));
  if (in.has_disable()) out.mutable_disable()->set_value(in.disable().value());
}

// A nearby match string the server left out stays out.
void NearbyTo(const v2::NearyRoute& in, v1::NearyRoute& out) {
  // The service, config and source messages are created without a test, so they are present in the
  // output even when the server sent none of their fields.
  auto* svc = out.mutable_service();
  // The test is needed because MatchTo always writes a value: without it, a missing namespace
  // would turn into an EXACT match on empty text.
  if (in.service().has_namespace_()) MatchTo(in.service().namespace_(), *svc->mutable_namespace_());
  if (in.service().has_service()) MatchTo(in.service().service(), *svc->mutable_service());
  auto* cfg = out.mutable_config();
  cfg->set_match_level(in.config().match_level());
  cfg->set_max_match_level(in.config().max_match_level());
  cfg->set_health_threshold(in.config().health_threshold());
  cfg->set_enable_weight(in.config().enable_weight());
  for (const auto& rule : in.rules()) {
    v1::NearyRoute::Rule& r = *out.add_rules();
    auto* src = r.mutable_source();
    if (rule.source().has_campus()) MatchTo(rule.source().campus(), *src->mutable_campus());
    if (rule.source().has_zone()) MatchTo(rule.source().zone(), *src->mutable_zone());
    if (rule.source().has_region()) MatchTo(rule.source().region(), *src->mutable_region());
    for (const auto& d : rule.destinations()) {
      v1::NearyRoute::Destination& o = *r.add_destinations();
      if (d.has_campus()) MatchTo(d.campus(), *o.mutable_campus());
      if (d.has_zone()) MatchTo(d.zone(), *o.mutable_zone());
      if (d.has_region()) MatchTo(d.region(), *o.mutable_region());
      // Plain numbers on both sides, so unlike in RouteTo there is no default to fill in and an
      // unset value arrives as 0.
      o.set_priority(d.priority());
      o.set_weight(d.weight());
    }
  }
  out.set_disable(in.disable());
}

void RoutingTo(const v2::Routing& in, v1::Routing& out) {
  Opt(in.service(), [&] { return out.mutable_service(); });
  Opt(in.namespace_(), [&] { return out.mutable_namespace_(); });
  Opt(in.revision(), [&] { return out.mutable_revision(); });
  // The add_ calls append, which keeps the rule order but means the target has to start empty, as
  // the newly made message of the caller does.
  for (const auto& r : in.inbounds()) RouteTo(r, *out.add_inbounds());
  for (const auto& r : in.outbounds()) RouteTo(r, *out.add_outbounds());
  for (const auto& r : in.nearby_inbounds()) NearbyTo(r, *out.add_nearby_inbounds());
  for (const auto& r : in.nearby_outbounds()) NearbyTo(r, *out.add_nearby_outbounds());
}

// Copies a rate-limit rule field by field. Texts go through Opt and may stay absent; numbers,
// flags and nested messages are written unconditionally, so a reader of the version-1 rule finds
// zero or false where version 2 had nothing.
void RuleTo(const v2::Rule& in, v1::Rule& out) {
  Opt(in.id(), [&] { return out.mutable_id(); });
  Opt(in.service(), [&] { return out.mutable_service(); });
  Opt(in.namespace_(), [&] { return out.mutable_namespace_(); });
  Opt(in.action(), [&] { return out.mutable_action(); });
  Opt(in.ctime(), [&] { return out.mutable_ctime(); });
  Opt(in.mtime(), [&] { return out.mutable_mtime(); });
  Opt(in.revision(), [&] { return out.mutable_revision(); });
  Opt(in.parent_id(), [&] { return out.mutable_parent_id(); });
  Opt(in.name(), [&] { return out.mutable_name(); });
  MatchMapTo(in.subset(), *out.mutable_subset());
  MatchMapTo(in.labels(), *out.mutable_labels());
  out.mutable_priority()->set_value(in.priority());
  // These four enums are carried over by number, which relies on both versions giving the same
  // meaning to the same number.
  out.set_resource(static_cast<v1::Rule::Resource>(in.resource()));
  out.set_type(static_cast<v1::Rule::Type>(in.type()));
  out.set_amount_mode(static_cast<v1::Rule::AmountMode>(in.amount_mode()));
  out.set_failover(static_cast<v1::Rule::FailoverType>(in.failover()));
  for (const auto& a : in.amounts()) {
    v1::Amount& o = *out.add_amounts();
    o.mutable_maxamount()->set_value(a.maxamount());
    // The window is written even if the amount has none, and then reads as zero.
    DurationTo(a.validduration(), *o.mutable_validduration());
    o.mutable_precision()->set_value(a.precision());
    o.mutable_startamount()->set_value(a.startamount());
    o.mutable_minamount()->set_value(a.minamount());
  }
  out.mutable_disable()->set_value(in.disable());
  out.mutable_regex_combine()->set_value(in.regex_combine());
  auto* rep = out.mutable_report();
  DurationTo(in.report().interval(), *rep->mutable_interval());
  rep->mutable_amountpercent()->set_value(in.report().amountpercent());
  rep->mutable_enablebatch()->set_value(in.report().enablebatch());
  // Getters on an absent submessage return a default instance, so this chain is valid for a rule
  // without an adjuster and then yields zeros and false. The reference refers into the input and
  // must not outlive it.
  const auto& climbIn = in.adjuster().climb();
  auto* climb = out.mutable_adjuster()->mutable_climb();
  climb->mutable_enable()->set_value(climbIn.enable());
  auto* metric = climb->mutable_metric();
  DurationTo(climbIn.metric().window(), *metric->mutable_window());
  metric->mutable_precision()->set_value(climbIn.metric().precision());
  DurationTo(climbIn.metric().reportinterval(), *metric->mutable_reportinterval());
  const auto& erIn = climbIn.policy().errorrate();
  auto* er = climb->mutable_policy()->mutable_errorrate();
  er->mutable_enable()->set_value(erIn.enable());
  er->mutable_requestvolumethreshold()->set_value(erIn.requestvolumethreshold());
  er->mutable_errorrate()->set_value(erIn.errorrate());
  for (const auto& sp : erIn.specials()) {
    auto* o = er->add_specials();
    Opt(sp.type(), [&] { return o->mutable_type(); });
    // Version 1 holds each code in a wrapper of its own, so codes 1 and 2 become two added
    // elements, in the same order.
    for (int64_t code : sp.errorcodes()) o->add_errorcodes()->set_value(code);
    o->mutable_errorrate()->set_value(sp.errorrate());
  }
  const auto& srIn = climbIn.policy().slowrate();
  // A second mutable_policy call returns the policy already created above, so the slow-rate part
  // joins the error-rate part instead of replacing it.
  auto* sr = climb->mutable_policy()->mutable_slowrate();
  sr->mutable_enable()->set_value(srIn.enable());
  DurationTo(srIn.maxrt(), *sr->mutable_maxrt());
  sr->mutable_slowrate()->set_value(srIn.slowrate());
  const auto& thIn = climbIn.throttling();
  auto* th = climb->mutable_throttling();
  th->mutable_coldbelowtunedownrate()->set_value(thIn.coldbelowtunedownrate());
  th->mutable_coldbelowtuneuprate()->set_value(thIn.coldbelowtuneuprate());
  th->mutable_coldabovetunedownrate()->set_value(thIn.coldabovetunedownrate());
  th->mutable_coldabovetuneuprate()->set_value(thIn.coldabovetuneuprate());
  th->mutable_limitthresholdtotuneup()->set_value(thIn.limitthresholdtotuneup());
  DurationTo(thIn.judgeduration(), *th->mutable_judgeduration());
  th->mutable_tuneupperiod()->set_value(thIn.tuneupperiod());
  th->mutable_tunedownperiod()->set_value(thIn.tunedownperiod());
  // The cluster message is present even when both of its texts are empty and stay absent.
  auto* cluster = out.mutable_cluster();
  Opt(in.cluster().service(), [&] { return cluster->mutable_service(); });
  Opt(in.cluster().namespace_(), [&] { return cluster->mutable_namespace_(); });
}

}  // namespace

// The order of the checks decides which error is reported: server failure, unknown type, missing
// service, then the comparison with the expected key. Without an expected key only the first three
// apply.
cx_common::Status ValidateDiscoverResponse(const std::optional<ServiceEventKey>& expected, const v1::DiscoverResponse& response) {
  // Integer division selects the codes 500000 to 500999: 500123 / 1000 is 500, while 400500 / 1000
  // is 400 and goes on. Testing this first passes on the server's own message, even if the failed
  // answer also lacks a service.
  if (response.code().value() / 1000 == 500) return cx_common::Fail(DiscoverError(ErrCodeServerError, response.info().value()));
  const EventType type = EventTypeOfResponseType(response.type());
  if (type == EventUnknown)
    return cx_common::Fail(DiscoverError(
        ErrCodeInvalidServerResponse,
        fmt::format("invalid event type {}", v1::DiscoverResponse::DiscoverResponseType_Name(response.type()))));
  if (!response.has_service()) {
    // The answer's text without the tokens its records may carry.
    v1::DiscoverResponse masked = response;
    // The clearing is done on the copy, so the caller's response keeps its tokens.
    for (auto& svc : *masked.mutable_services()) svc.clear_token();
    for (auto& inst : *masked.mutable_instances()) inst.clear_service_token();
    // Each has_ test guards a mutable_ call that would otherwise create an empty part and make it
    // appear in the text.
    if (masked.has_routing()) masked.mutable_routing()->clear_service_token();
    if (masked.has_ratelimit())
      for (auto& rule : *masked.mutable_ratelimit()->mutable_rules()) rule.clear_service_token();
    if (masked.has_mesh()) masked.mutable_mesh()->clear_token();
    // If the conversion to JSON fails, the text is left empty and the answer is still refused with
    // the same code.
    auto json = vestrel_server_api::codec::ToJson(masked);
    return cx_common::Fail(DiscoverError(ErrCodeInvalidServerResponse,
                                         fmt::format("service is empty, response text is {}", json ? *json : "")));
  }
  if (!expected) return cx_common::Ok();
  // Absent wrappers read as empty text, so a service without a name or namespace fails the
  // comparison with a non-empty expected one.
  const std::string& ns = response.service().namespace_().value();
  const std::string& name = response.service().name().value();
  if (ns != expected->Key.Namespace)
    return cx_common::Fail(DiscoverError(ErrCodeInvalidServerResponse,
                                         fmt::format("namespace not match, expect {}, found {}", expected->Key.Namespace, ns)));
  if (name != expected->Key.Service)
    return cx_common::Fail(DiscoverError(ErrCodeInvalidServerResponse,
                                         fmt::format("service not match, expect {}, found {}", expected->Key.Service, name)));
  // Event types are compared, not the raw response types, so the earlier mapping has to come
  // first.
  if (type != expected->Type)
    return cx_common::Fail(DiscoverError(ErrCodeInvalidServerResponse,
                                         fmt::format("eventType not match, expect {}, found {}", EventTypeString(expected->Type),
                                                     EventTypeString(type))));
  return cx_common::Ok();
}

// Checks nothing itself: missing names give a key with empty texts, and a response type without an
// event gives EventUnknown, so validation has to be done separately.
ServiceEventKey GetEventKey(const v1::DiscoverResponse& response) {
  return ServiceEventKey{{response.service().namespace_().value(), response.service().name().value()},
                         EventTypeOfResponseType(response.type())};
}

// Builds a new message that shares nothing with the watch. Each path returns that message and none
// returns an error; a watch type without a case becomes an answer of type UNKNOWN.
cx_common::Result<std::shared_ptr<v1::DiscoverResponse>> V2WatchRspToV1DiscoverResponse(const v2::WatchRsp& watch) {
  auto out = std::make_shared<v1::DiscoverResponse>();
  out->mutable_code()->set_value(watch.code());
  if (!watch.info().empty()) out->mutable_info()->set_value(watch.info());
  switch (watch.type()) {
    case v2::WatchRsp::INSTANCE:
    case v2::WatchRsp::INCREMENT_INSTANCE: out->set_type(v1::DiscoverResponse::INSTANCE); break;
    case v2::WatchRsp::ROUTING: out->set_type(v1::DiscoverResponse::ROUTING); break;
    case v2::WatchRsp::RATE_LIMIT: out->set_type(v1::DiscoverResponse::RATE_LIMIT); break;
    default: out->set_type(v1::DiscoverResponse::UNKNOWN); break;
  }

  const v2::Service& in = watch.service();
  // The service is created even if the watch has none, so for converted answers
  // ValidateDiscoverResponse finds a missing service by comparing names, not by has_service.
  v1::Service& svc = *out->mutable_service();
  SetText(&v1::Service::mutable_name, svc, in.name());
  SetText(&v1::Service::mutable_namespace_, svc, in.namespace_());
  SetText(&v1::Service::mutable_ports, svc, in.ports());
  SetText(&v1::Service::mutable_business, svc, in.business());
  SetText(&v1::Service::mutable_department, svc, in.department());
  SetText(&v1::Service::mutable_cmdb_mod1, svc, in.cmdb_mod1());
  SetText(&v1::Service::mutable_cmdb_mod2, svc, in.cmdb_mod2());
  SetText(&v1::Service::mutable_cmdb_mod3, svc, in.cmdb_mod3());
  SetText(&v1::Service::mutable_comment, svc, in.comment());
  SetText(&v1::Service::mutable_revision, svc, in.revision());
  SetText(&v1::Service::mutable_platform_id, svc, in.platform_id());
  // Found during the metadata copy and used later for the instances. Only the exact text "true"
  // turns it on; "True" or "1" does not.
  bool dynamicWeight = false;
  for (const auto& [k, v] : in.metadata()) {
    (*svc.mutable_metadata())[k] = v;
    if (k == "internal-enable-dynamic-weight" && v == "true") dynamicWeight = true;
  }
  // Written after the metadata copy, so these tags replace entries that the server sent under the
  // same keys.
  if (in.has_increment_instance()) {
    (*svc.mutable_metadata())["internal-tag-new"] = in.increment_instance().new_tag();
    (*svc.mutable_metadata())["internal-tag-old"] = in.increment_instance().old_tag();
    (*svc.mutable_metadata())["internal-service-revision"] = in.increment_instance().service_revision();
  }
  if (watch.type() == v2::WatchRsp::ROUTING) {
    // A routing watch without a routing part leaves the field absent, which readers can tell apart
    // from a routing with no rules.
    if (watch.has_routing()) RoutingTo(watch.routing(), *out->mutable_routing());
    return out;
  }
  if (watch.type() == v2::WatchRsp::RATE_LIMIT) {
    if (watch.has_ratelimit()) {
      auto* rl = out->mutable_ratelimit();
      // The rate-limit message already exists at this point, so an empty revision with no rules
      // still gives a present, empty part.
      Opt(watch.ratelimit().revision(), [&] { return rl->mutable_revision(); });
      for (const auto& rule : watch.ratelimit().rules()) RuleTo(rule, *rl->add_rules());
    }
    return out;
  }
  // Only a full INSTANCE watch continues to the list below; the other types still here,
  // INCREMENT_INSTANCE among them, return with the service data alone.
  if (watch.type() != v2::WatchRsp::INSTANCE) return out;

  for (const v2::Instance& src : watch.instances()) {
    v1::Instance& dst = *out->add_instances();
    SetText(&v1::Instance::mutable_id, dst, src.id());
    SetText(&v1::Instance::mutable_vpc_id, dst, src.vpc_id());
    SetText(&v1::Instance::mutable_host, dst, src.host());
    SetText(&v1::Instance::mutable_protocol, dst, src.protocol());
    SetText(&v1::Instance::mutable_version, dst, src.version());
    SetText(&v1::Instance::mutable_logic_set, dst, src.logic_set());
    SetText(&v1::Instance::mutable_revision, dst, src.revision());
    // Service and namespace come from the watch's service, so each instance of the answer carries
    // the same pair.
    SetText(&v1::Instance::mutable_service, dst, in.name());
    SetText(&v1::Instance::mutable_namespace_, dst, in.namespace_());
    // Numbers and flags are always present, so a weight of 0 or healthy false reaches the reader
    // as sent and does not look unset.
    dst.mutable_port()->set_value(src.port());
    dst.mutable_priority()->set_value(src.priority());
    dst.mutable_weight()->set_value(src.weight());
    dst.mutable_healthy()->set_value(src.healthy());
    dst.mutable_isolate()->set_value(src.isolate());
    // The location is always present, while its region, zone and campus are set only when they
    // have text.
    auto* loc = dst.mutable_location();
    if (!src.location().region().empty()) loc->mutable_region()->set_value(src.location().region());
    if (!src.location().zone().empty()) loc->mutable_zone()->set_value(src.location().zone());
    if (!src.location().campus().empty()) loc->mutable_campus()->set_value(src.location().campus());
    for (const auto& [k, v] : src.metadata()) (*dst.mutable_metadata())[k] = v;
    // Without the flag both health-check fields stay absent, and a type or ttl the server may have
    // sent is dropped.
    if (src.enable_health_check()) {
      dst.mutable_enable_health_check()->set_value(true);
      dst.mutable_health_check()->set_type(static_cast<v1::HealthCheck::HealthCheckType>(src.health_check().type()));
      dst.mutable_health_check()->mutable_heartbeat()->mutable_ttl()->set_value(src.health_check().heartbeat().ttl());
    }
    // Has to follow the weight and metadata copies, because it overrides both. With a weight of
    // 100 and a dynamic weight of 40, the instance ends up with weight 40 and
    // "internal-static-weight" set to "100".
    if (dynamicWeight) {
      (*dst.mutable_metadata())["internal-static-weight"] = std::to_string(src.weight());
      dst.mutable_weight()->set_value(src.dynamic_weight());
    }
  }
  return out;
}

}  // namespace vestrel::model::pb

namespace vestrel::model::pb {

// The dynamic-weight counterpart of the discover check, with the same order: server failure,
// missing key, then namespace and service if a key is expected. The message arrives as the
// protobuf base type, so its real type is tested first.
cx_common::Status ValidateDynamicWeightMessage(const std::optional<ServiceKey>& expected,
                                               const google::protobuf::Message& message) {
  // A pointer cast gives null for another message type instead of throwing, so the mismatch
  // becomes an ordinary error that names the type received.
  const auto* answer = dynamic_cast<const v1::DynamicWeightResponse*>(&message);
  if (answer == nullptr)
    return cx_common::Fail(DynamicWeightErrorText(ErrorCodeRpcError, fmt::format("invalid message type {}", message.GetTypeName())));
  // As with discovery, codes 500000 to 500999 count as server failures and pass on the server's
  // info text.
  if (answer->code().value() / 1000 == 500)
    return cx_common::Fail(DynamicWeightErrorText(ErrCodeServerError, answer->info().value()));
  // Tested before the expected key is looked at, so an answer without a key is refused even when
  // the caller expects none in particular.
  if (!answer->has_key()) {
    auto json = vestrel_server_api::codec::ToJson(*answer);
    return cx_common::Fail(DynamicWeightErrorText(ErrCodeInvalidServerResponse,
                                                  fmt::format("service is empty, response text is {}", json ? *json : "")));
  }
  if (!expected) return cx_common::Ok();
  // The namespace is compared first, so an answer that is wrong in both parts is reported by its
  // namespace only.
  if (answer->key().namespace_() != expected->Namespace)
    return cx_common::Fail(DynamicWeightErrorText(
        ErrCodeInvalidServerResponse,
        fmt::format("namespace not match, expect {}, found {}", expected->Namespace, answer->key().namespace_())));
  if (answer->key().service() != expected->Service)
    return cx_common::Fail(DynamicWeightErrorText(
        ErrCodeInvalidServerResponse,
        fmt::format("service not match, expect {}, found {}", expected->Service, answer->key().service())));
  return cx_common::Ok();
}

}  // namespace vestrel::model::pb

#include "vestrel/pkg/model/pb/answers.h"

#include <fmt/format.h>

#include "v1/model/response.pb.h"
#include "v2/model/request.pb.h"
#include "vestrel-server-api/codec/json.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/pb/instances.h"

namespace vestrel::model::pb {

namespace {

cx_common::Error DiscoverError(ErrCode code, const std::string& message) {
  return MakeSDKError(Version::kCurrent, code, std::nullopt,
                      fmt::format("receive {} from discover, message is {}", code, message));
}

// An empty version-2 text stays an absent wrapper.
template <typename Msg>
void SetText(google::protobuf::StringValue* (Msg::*mut)(), Msg& msg, const std::string& text) {
  if (!text.empty()) (msg.*mut)()->set_value(text);
}

}  // namespace

cx_common::Status ValidateDiscoverResponse(const std::optional<ServiceEventKey>& expected, const v1::DiscoverResponse& response) {
  if (response.code().value() / 1000 == 500) return cx_common::Fail(DiscoverError(ErrCodeServerError, response.info().value()));
  const EventType type = EventTypeOfResponseType(response.type());
  if (type == EventUnknown)
    return cx_common::Fail(DiscoverError(
        ErrCodeInvalidServerResponse,
        fmt::format("invalid event type {}", v1::DiscoverResponse::DiscoverResponseType_Name(response.type()))));
  if (!response.has_service()) {
    // The answer's text without the tokens its records may carry.
    v1::DiscoverResponse masked = response;
    for (auto& svc : *masked.mutable_services()) svc.clear_token();
    for (auto& inst : *masked.mutable_instances()) inst.clear_service_token();
    if (masked.has_routing()) masked.mutable_routing()->clear_service_token();
    if (masked.has_ratelimit())
      for (auto& rule : *masked.mutable_ratelimit()->mutable_rules()) rule.clear_service_token();
    if (masked.has_mesh()) masked.mutable_mesh()->clear_token();
    auto json = vestrel_server_api::codec::ToJson(masked);
    return cx_common::Fail(DiscoverError(ErrCodeInvalidServerResponse,
                                         fmt::format("service is empty, response text is {}", json ? *json : "")));
  }
  if (!expected) return cx_common::Ok();
  const std::string& ns = response.service().namespace_().value();
  const std::string& name = response.service().name().value();
  if (ns != expected->Key.Namespace)
    return cx_common::Fail(DiscoverError(ErrCodeInvalidServerResponse,
                                         fmt::format("namespace not match, expect {}, found {}", expected->Key.Namespace, ns)));
  if (name != expected->Key.Service)
    return cx_common::Fail(DiscoverError(ErrCodeInvalidServerResponse,
                                         fmt::format("service not match, expect {}, found {}", expected->Key.Service, name)));
  if (type != expected->Type)
    return cx_common::Fail(DiscoverError(ErrCodeInvalidServerResponse,
                                         fmt::format("eventType not match, expect {}, found {}", EventTypeString(expected->Type),
                                                     EventTypeString(type))));
  return cx_common::Ok();
}

ServiceEventKey GetEventKey(const v1::DiscoverResponse& response) {
  return ServiceEventKey{{response.service().namespace_().value(), response.service().name().value()},
                         EventTypeOfResponseType(response.type())};
}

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
  if (watch.type() == v2::WatchRsp::ROUTING || watch.type() == v2::WatchRsp::RATE_LIMIT)
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           "version-2 routing and rate-limit answers cannot be converted to version 1 here");

  const v2::Service& in = watch.service();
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
  bool dynamicWeight = false;
  for (const auto& [k, v] : in.metadata()) {
    (*svc.mutable_metadata())[k] = v;
    if (k == "internal-enable-dynamic-weight" && v == "true") dynamicWeight = true;
  }
  if (in.has_increment_instance()) {
    (*svc.mutable_metadata())["internal-tag-new"] = in.increment_instance().new_tag();
    (*svc.mutable_metadata())["internal-tag-old"] = in.increment_instance().old_tag();
    (*svc.mutable_metadata())["internal-service-revision"] = in.increment_instance().service_revision();
  }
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
    SetText(&v1::Instance::mutable_service, dst, in.name());
    SetText(&v1::Instance::mutable_namespace_, dst, in.namespace_());
    dst.mutable_port()->set_value(src.port());
    dst.mutable_priority()->set_value(src.priority());
    dst.mutable_weight()->set_value(src.weight());
    dst.mutable_healthy()->set_value(src.healthy());
    dst.mutable_isolate()->set_value(src.isolate());
    auto* loc = dst.mutable_location();
    if (!src.location().region().empty()) loc->mutable_region()->set_value(src.location().region());
    if (!src.location().zone().empty()) loc->mutable_zone()->set_value(src.location().zone());
    if (!src.location().campus().empty()) loc->mutable_campus()->set_value(src.location().campus());
    for (const auto& [k, v] : src.metadata()) (*dst.mutable_metadata())[k] = v;
    if (src.enable_health_check()) {
      dst.mutable_enable_health_check()->set_value(true);
      dst.mutable_health_check()->set_type(static_cast<v1::HealthCheck::HealthCheckType>(src.health_check().type()));
      dst.mutable_health_check()->mutable_heartbeat()->mutable_ttl()->set_value(src.health_check().heartbeat().ttl());
    }
    if (dynamicWeight) {
      (*dst.mutable_metadata())["internal-static-weight"] = std::to_string(src.weight());
      dst.mutable_weight()->set_value(src.dynamic_weight());
    }
  }
  return out;
}

}  // namespace vestrel::model::pb

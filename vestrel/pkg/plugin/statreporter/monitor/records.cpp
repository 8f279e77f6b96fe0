/*
 * Turns drained counts into the monitor's protobuf records and renders those records as single
 * lines of text. The Make functions combine a count with the reporting client's identity and give
 * each record a fresh random id. The text functions read only the finished record, so a line shows
 * the values stored there, including ids and converted units, and not the counts they came from.
 */
#include "vestrel/pkg/plugin/statreporter/monitor/records.h"

#include <fmt/format.h>

#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/types.h"
#include "vestrel/pkg/model/uuid.h"

namespace vestrel::plugin::statreporter::monitor {

namespace {

// Splits codes three ways: success, failures classed as UserError, and all remaining failures,
// which are reported as VestrelFail.
v1::APIResultType ResultOf(model::ErrCode code) {
  if (code == model::ErrCodeSuccess) return v1::Success;
  return model::GetErrCodeType(code) == model::UserError ? v1::UserFail : v1::VestrelFail;
}

}  // namespace

v1::SDKAPIStatistics MakeApiRecord(const ApiCount& count, const Reporter& who) {
  // The original code is gone by now and only its slot remains: a call that failed with 2003 was
  // counted in slot 4 and is reported as 1003.
  const model::ErrCode code = ApiCodeOfSlot(count.key.codeSlot);
  v1::SDKAPIStatistics r;
  r.mutable_id()->set_value("sdk" + model::RandomUuid());
  auto* key = r.mutable_key();
  key->mutable_client_host()->set_value(who.clientHost);
  key->mutable_sdk_api()->set_value(
      std::string(model::Tables::Of(model::Version::kCurrent).ApiOperationString(count.key.operation)));
  key->mutable_res_code()->set_value(std::string(model::ErrCodeToString(code)));
  // This flag and the result below are both derived from the code, so success is true exactly when
  // the result is Success.
  key->mutable_success()->set_value(code == model::ErrCodeSuccess);
  key->mutable_delay_range()->set_value(std::string(model::ApiDelayRangeString(count.key.delayRange)));
  key->mutable_client_version()->set_value(std::string(model::VersionText(model::Version::kCurrent)));
  key->mutable_client_type()->set_value(std::string(model::kClientType));
  key->set_result(ResultOf(code));
  key->set_uid(who.token.uid());
  r.mutable_value()->mutable_total_request_per_minute()->set_value(count.value);
  return r;
}

// Makes up to two records from one count, successes (index 0) before failures (index 1), both with
// the same code and instance. An outcome without calls gives no record, so the result is empty
// when both are zero.
std::vector<v1::ServiceStatistics> MakeServiceRecords(const ServiceCallCount& count, const std::string& ns,
                                                      const std::string& service, const std::string& host, uint32_t port,
                                                      const Reporter& who) {
  std::vector<v1::ServiceStatistics> out;
  for (int e = 0; e < 2; ++e) {
    if (count.count[e] == 0) continue;
    v1::ServiceStatistics r;
    r.mutable_id()->set_value("svc" + model::RandomUuid());
    auto* key = r.mutable_key();
    key->mutable_caller_host()->set_value(who.clientHost);
    key->mutable_namespace_()->set_value(ns);
    key->mutable_service()->set_value(service);
    key->set_res_code_int32(count.code);
    key->mutable_instance_host()->set_value(fmt::format("{}:{}", host, port));
    key->mutable_success()->set_value(e == 0);
    *r.mutable_sdk_token() = who.token;
    // The fallback address goes into the record's copy of the token; the shared Reporter is const
    // and stays unchanged.
    if (r.sdk_token().ip().empty()) r.mutable_sdk_token()->set_ip(who.clientHost);
    r.mutable_value()->mutable_total_request_per_minute()->set_value(count.count[e]);
    // The division drops the fraction once, on the summed delay and not per call: three calls of
    // 0.6 ms total 1,800,000 ns and are sent as 1 ms, and a sum below 1,000,000 ns is sent as 0.
    r.mutable_value()->mutable_total_delay_per_minute()->set_value(static_cast<uint64_t>(count.delayNs[e] / 1'000'000));
    out.push_back(std::move(r));
  }
  return out;
}

// Wrapper fields that were never set print as their default value, because protobuf getters return
// a default instance. The result type is printed by its enum name rather than its number.
std::string ApiRecordText(const v1::SDKAPIStatistics& r) {
  const auto& k = r.key();
  return fmt::format(
      "uid: {} | id: {} | client_type: {} | client_version: {} | api: {} | ret_code: {} | success: {} | "
      "result_type: {} | delay_range: {} | total_requests_in_minute: {}",
      k.uid(), r.id().value(), k.client_type().value(), k.client_version().value(), k.sdk_api().value(),
      k.res_code().value(), k.success().value(), v1::APIResultType_Name(k.result()), k.delay_range().value(),
      r.value().total_request_per_minute().value());
}

// The delay is already in milliseconds in the record, so the "ms" suffix needs no conversion here.
// Of the client's identity only the caller host is printed; the token is left out of the line.
std::string ServiceRecordText(const v1::ServiceStatistics& r) {
  const auto& k = r.key();
  return fmt::format(
      "id: {} | caller_host: {} | namespace: {} | service: {} | instance_host: {} | resCode: {} | success: {} | "
      "total_requests_in_minute: {} | total_delay_in_minute: {}ms",
      r.id().value(), k.caller_host().value(), k.namespace_().value(), k.service().value(), k.instance_host().value(),
      k.res_code_int32(), k.success().value(), r.value().total_request_per_minute().value(),
      r.value().total_delay_per_minute().value());
}

}  // namespace vestrel::plugin::statreporter::monitor

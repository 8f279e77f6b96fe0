/*
 * Checks provider records field by field and renders some of them as short text. A Validate
 * overload for a request type turns away a null pointer first, then runs its checks in a fixed
 * order, gathering failures in a Rules object rather than stopping at the first; Result turns what
 * was gathered into one Status. Heartbeat and deregistration share a single rule set and differ
 * only in the type name given to it. The ServiceCallResult getters answer from the called
 * instance, with fixed values when there is none.
 */
#include "vestrel/pkg/model/provider_requests.h"

#include <fmt/format.h>

#include "vestrel/pkg/model/collected_error.h"

namespace vestrel::model {

namespace {

// One record's rules: every message reads "<type>: <message>", and a failure is the record's
// client error with the collected messages as cause.
class Rules {
 public:
  // Keeps only a view of the name, so the text must outlive this object; the callers here pass
  // string literals.
  explicit Rules(std::string_view typeName) : typeName_(typeName) {}

  template <typename... Args>
  void Add(fmt::format_string<Args...> format, Args&&... args) {
    // The inner format fills in the rule's own arguments and the outer one adds the type, so
    // braces inside an argument's value are not parsed again. With 0 and 10000, "weight should be
    // in range [{}, {}]" becomes "InstanceRegisterRequest: weight should be in range [0, 10000]".
    errs_.Append(fmt::format("{}: {}", typeName_, fmt::format(format, std::forward<Args>(args)...)));
  }

  cx_common::Status Result(Version version) const {
    if (errs_.Empty()) return cx_common::Ok();
    return cx_common::Fail(
        NewSDKError(version, ErrCodeAPIInvalidArgument, errs_.ToError(), "fail to validate {}: ", typeName_));
  }

 private:
  std::string_view typeName_;
  CollectedError errs_;
};

// Unlike a failed rule, a null record carries no cause; the detail says it all.
cx_common::Status Nil(Version version, std::string_view typeName) {
  return cx_common::Fail(NewSDKError(version, ErrCodeAPIInvalidArgument, std::nullopt, "{} can not be nil", typeName));
}

// Takes int64_t so that int and uint32_t ports both widen without changing value. 1 and 65535
// pass, 0 and 65536 fail.
bool PortInRange(int64_t port) { return port >= 1 && port <= 65535; }

cx_common::Status ValidateIdentity(const InstanceIdentityRequest& r, std::string_view typeName, Version version) {
  Rules rules(typeName);
  // Required even when the instance is named by its id.
  if (r.ServiceToken.empty()) rules.Add("serviceToken should not be empty");
  // An instance named by its id needs nothing else.
  if (r.InstanceID.empty()) {
    if (r.Service.empty()) rules.Add("serviceName should not be empty when instanceId is empty");
    if (r.Namespace.empty()) rules.Add("namespace should not be empty when instanceId is empty");
    if (r.Host.empty()) rules.Add("host should not be empty when instanceId is empty");
    if (!PortInRange(r.Port)) rules.Add("port should be in range (0, 65536)");
  }
  return rules.Result(version);
}

}  // namespace

std::string InstanceRegisterRequest::String() const {
  // Doubled braces are fmt's escape for one literal brace. ServiceToken is left out on purpose of
  // the format.
  return fmt::format("{{service={}, namespace={}, host={}, port={}}}", Service, Namespace, Host, Port);
}

std::string InstanceIdentityRequest::String() const {
  return fmt::format("{{service={}, namespace={}, host={}, port={}, instanceID={}}}", Service, Namespace, Host, Port,
                     InstanceID);
}

std::string DynamicWeightReportRequest::String() const {
  return fmt::format("{{service={}, namespace={}, host={}, port={}, VpcId={}}}", Service, Namespace, Host, Port, VpcId);
}

std::string ReportClientRequest::String() const {
  return fmt::format("{{\"Host\":\"{}\", \"Version\":\"{}\"}}", Host, Version);
}

std::string ServiceCallResult::GetService() const { return CalledInstance ? CalledInstance->GetService() : std::string(); }
std::string ServiceCallResult::GetNamespace() const {
  return CalledInstance ? CalledInstance->GetNamespace() : std::string();
}
std::string ServiceCallResult::GetHost() const { return CalledInstance ? CalledInstance->GetHost() : std::string(); }
// -1 lies outside the valid port range, so it can't be mistaken for a real port.
int ServiceCallResult::GetPort() const { return CalledInstance ? static_cast<int>(CalledInstance->GetPort()) : -1; }
std::string ServiceCallResult::GetID() const { return CalledInstance ? CalledInstance->GetId() : std::string(); }
// The model:: qualifier is needed because the member's own name hides the free overloads inside
// the class. The version takes its default, kCurrent.
cx_common::Status ServiceCallResult::Validate() const { return model::Validate(this); }

cx_common::Status Validate(const InstanceRegisterRequest* r, Version version) {
  constexpr std::string_view kType = "InstanceRegisterRequest";
  if (r == nullptr) return Nil(version, kType);
  Rules rules(kType);
  if (r->Service.empty()) rules.Add("serviceName should not be empty");
  if (r->ServiceToken.empty()) rules.Add("serviceToken should not be empty");
  if (r->Namespace.empty()) rules.Add("namespace should not be empty");
  if (r->Host.empty()) rules.Add("host should not be empty");
  if (!PortInRange(r->Port)) rules.Add("port should be in range (0, 65536)");
  // An absent weight passes. Both bounds are inclusive: 0 and 10000 pass, -1 and 10001 fail.
  if (r->Weight && (*r->Weight < MinWeight || *r->Weight > MaxWeight))
    rules.Add("weight should be in range [{}, {}]", MinWeight, MaxWeight);
  if (r->Priority && (*r->Priority < MinPriority || *r->Priority > MaxPriority))
    rules.Add("priority should be in range [{}, {}]", MinPriority, MaxPriority);
  // Location may be absent as a whole, but once present it needs all three parts; one message
  // covers whichever are empty.
  if (r->Location && (r->Location->Region.empty() || r->Location->Zone.empty() || r->Location->Campus.empty()))
    rules.Add("Region, Zone or Campus must not be empty");
  if (r->Metadata && r->Metadata->contains("")) rules.Add("metadata has empty key");
  return rules.Result(version);
}

cx_common::Status Validate(const InstanceHeartbeatRequest* r, Version version) {
  if (r == nullptr) return Nil(version, "InstanceHeartbeatRequest");
  return ValidateIdentity(*r, "InstanceHeartbeatRequest", version);
}

cx_common::Status Validate(const InstanceDeRegisterRequest* r, Version version) {
  if (r == nullptr) return Nil(version, "InstanceDeRegisterRequest");
  return ValidateIdentity(*r, "InstanceDeRegisterRequest", version);
}

cx_common::Status Validate(const ServiceCallResult* r, Version version) {
  constexpr std::string_view kType = "ServiceCallResult";
  if (r == nullptr) return Nil(version, kType);
  Rules rules(kType);
  if (r->CalledInstance == nullptr) rules.Add("The instance called can not be empty");
  // A fresh record holds status 0, which fails here, so the status has to be set explicitly.
  if (r->RetStatus != RetSuccess && r->RetStatus != RetFail) rules.Add("retStatus should be const RetSuccess or RetFail");
  // Tests presence, not value: a code of 0 passes.
  if (!r->RetCode) rules.Add("retCode should not be empty");
  if (!r->Delay) rules.Add("delay should not be empty");
  // An absent count passes, and GetRequestCount reads it as 1.
  if (r->Requests && *r->Requests < 1) rules.Add("request count should not be less than 1");
  return rules.Result(version);
}

cx_common::Status Validate(const DynamicWeightReportRequest* r, Version version) {
  constexpr std::string_view kType = "DynamicWeightReportRequest";
  if (r == nullptr) return Nil(version, kType);
  Rules rules(kType);
  if (r->Service.empty()) rules.Add("serviceName should not be empty");
  if (r->Namespace.empty()) rules.Add("namespace should not be empty");
  if (r->Token.empty()) rules.Add("Token should not be empty");
  // An id replaces only host and port here; service and namespace stay required, unlike in
  // ValidateIdentity.
  if (r->InstanceID.empty()) {
    if (r->Host.empty()) rules.Add("host should not be empty");
    if (!PortInRange(r->Port)) rules.Add("port should be in range (0, 65536)");
  }
  // An absent map and an empty one give the same message.
  if (!r->Metrics || r->Metrics->empty()) rules.Add("metrics should not be empty");
  return rules.Result(version);
}

cx_common::Status Validate(const ReportClientRequest* r, Version version) {
  constexpr std::string_view kType = "ReportClientRequest";
  if (r == nullptr) return Nil(version, kType);
  Rules rules(kType);
  // Host is not checked, since it may be empty.
  if (r->Version.empty()) rules.Add("version should not be empty");
  return rules.Result(version);
}

}  // namespace vestrel::model

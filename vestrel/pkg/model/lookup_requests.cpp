/*
 * Turns a request into either an ok status or a single client error. The three instance lookups
 * funnel into one shared check, which tests for absence first and then gathers the failed field
 * rules into the cause. The service-list and callee requests have checks of their own, which
 * report one message at most. Requests are only read, and nothing is remembered between calls.
 */
#include "vestrel/pkg/model/lookup_requests.h"

#include <fmt/format.h>

#include "vestrel/pkg/model/collected_error.h"

namespace vestrel::model {

std::string SlicedServiceName(std::string_view service, std::string_view slice) {
  if (slice.empty()) return std::string(service);
  return fmt::format("{}.{}", service, slice);
}

// The result is a reference, so the empty map has to outlive the call; one static map serves all
// requests of this type.
const StringMap& GetAllInstancesRequest::GetMetadata() const {
  static const StringMap none;
  return none;
}

std::optional<cx_common::Error> ValidateServiceMetadata(std::string_view prefix, const ServiceMetadata& svc) {
  CollectedError errs;
  // Independent tests rather than an else chain, so a request with nothing filled in reports
  // service and namespace together.
  if (svc.GetService().empty()) errs.Append(fmt::format("{}: service is empty", prefix));
  if (svc.GetNamespace().empty()) errs.Append(fmt::format("{}: namespace is empty", prefix));
  // One message however many keys are empty.
  if (svc.GetMetadata().contains("")) errs.Append(fmt::format("{}: metadata has empty key", prefix));
  return errs.ToError();
}

cx_common::Status ValidateLookup(std::string_view typeName, const ServiceMetadata* request, Version version) {
  // Absence is tested before the dereference below, and its error has no cause.
  if (request == nullptr)
    return cx_common::Fail(NewSDKError(version, ErrCodeAPIInvalidArgument, std::nullopt, "{} can not be nil", typeName));
  if (std::optional<cx_common::Error> cause = ValidateServiceMetadata(typeName, *request))
    return cx_common::Fail(
        NewSDKError(version, ErrCodeAPIInvalidArgument, std::move(cause), "fail to validate {}", typeName));
  return cx_common::Ok();
}

// A null request converts to a null ServiceMetadata pointer, so ValidateLookup still sees it as
// absent.
cx_common::Status Validate(const GetOneInstanceRequest* request, Version version) {
  return ValidateLookup("GetOneInstanceRequest", request, version);
}

cx_common::Status Validate(const GetInstancesRequest* request, Version version) {
  return ValidateLookup("GetInstancesRequest", request, version);
}

cx_common::Status Validate(const GetAllInstancesRequest* request, Version version) {
  return ValidateLookup("GetAllInstancesRequest", request, version);
}

namespace {

// Wraps one message in a collected error, giving the cause the same shape as that of the lookups.
cx_common::Status InputNotCorrect(Version version, std::string message) {
  CollectedError errs;
  errs.Append(std::move(message));
  return cx_common::Fail(NewSDKError(version, ErrCodeAPIInvalidArgument, errs.ToError(), "input not correct"));
}

}  // namespace

cx_common::Status Validate(const GetServicesRequest* request, Version version) {
  // An absent request is refused like the lookups' absent requests.
  if (request == nullptr)
    return cx_common::Fail(NewSDKError(version, ErrCodeAPIInvalidArgument, std::nullopt, "GetServicesRequest can not be nil"));
  // The flag picks the one field that is tested: with it set, an empty Business fails even if
  // Metadata has entries.
  if (request->EnableBusiness) {
    if (request->Business.empty()) return InputNotCorrect(version, "enablebusiness but none!");
  } else if (request->Metadata.empty()) {
    return InputNotCorrect(version, "metadata empty!");
  }
  return cx_common::Ok();
}

cx_common::Status Validate(const InitCalleeServiceRequest* request, Version version) {
  if (request == nullptr)
    return cx_common::Fail(
        NewSDKError(version, ErrCodeAPIInvalidArgument, std::nullopt, "InitCalleeServiceRequest can not be nil"));
  if (request->Namespace.empty() || request->Service.empty())
    return InputNotCorrect(version, "namespace or service is empty");
  return cx_common::Ok();
}

}  // namespace vestrel::model

/*
 * Pins down which provider records pass validation, the exact messages and their order when they
 * fail, the answers of ServiceCallResult's getters, and the text forms. The validation tests are
 * tables: builder functions make a record, a row may alter it through a lambda, and Check wraps it
 * in a closure that the loop at the end of the test calls and compares with the wanted outcome.
 * The remaining tests call the records directly and search their text and error output for the
 * token.
 */
#include "vestrel/pkg/model/provider_requests.h"

#include <functional>

#include <gtest/gtest.h>

#include "vestrel/pkg/model/model_testing.h"

namespace vestrel::model {
namespace {

using namespace std::chrono_literals;
using testutil::Fails;
using testutil::Outcome;
using testutil::OutcomeOf;
using testutil::Passes;

// Not empty, so it meets the token rules, and distinctive enough to be searched for in printed
// text.
constexpr const char* kToken = "tok-3f9a2c-secret";

// Sets just the required fields and leaves the optional ones absent, so it passes as it stands and
// a row's failures come only from what that row changes.
InstanceRegisterRequest Register() {
  InstanceRegisterRequest r;
  r.Service = "svc";
  r.ServiceToken = kToken;
  r.Namespace = "ns";
  r.Host = "10.0.0.7";
  r.Port = 8080;
  return r;
}

// R can't be deduced from the arguments, so callers name it. That choice also selects the Validate
// overload and the type name expected in the messages.
template <typename R>
R Identity(std::string service, std::string token, std::string ns, std::string id, std::string host, int port) {
  R r;
  r.Service = std::move(service);
  r.ServiceToken = std::move(token);
  r.Namespace = std::move(ns);
  r.InstanceID = std::move(id);
  r.Host = std::move(host);
  r.Port = port;
  return r;
}

// A complete result with Requests left absent. The setters return a reference to r itself, so the
// chain edits r in place; the code 0 counts as set.
ServiceCallResult Call() {
  ServiceCallResult r;
  r.SetCalledInstance(std::make_shared<testutil::CountingInstance>("i1", "10.0.0.9", 9090))
      .SetRetStatus(RetSuccess)
      .SetRetCode(0)
      .SetDelay(3ms);
  return r;
}

// Building a row runs no validation; that happens when the loop calls validate. The name is
// printed with a mismatch to tell the rows apart.
struct Case {
  const char* name;
  std::function<cx_common::Status()> validate;
  Outcome want;
};

// The closure holds its own copy of r, so the pointer given to Validate stays valid for as long as
// the closure does.
template <typename R>
std::function<cx_common::Status()> Check(R r) {
  return [r] { return Validate(&r); };
}

// Applies change to the by-value parameter, so the edit touches this row's record alone, then
// hands it to the one-argument overload.
template <typename R, typename F>
std::function<cx_common::Status()> Check(R r, F change) {
  change(r);
  return Check(std::move(r));
}

TEST(ProviderValidation, Register) {
  const char* kFail = "fail to validate InstanceRegisterRequest: ";
  // Limits are tried from both sides: ports 1 and 65535 pass while 0 and 65536 fail, weights 0 and
  // 10000 pass while -1 and 10001 fail, priorities 0 and 9 pass while 10 fails. The row breaking
  // three fields shows that checking goes on after the first failure and that messages follow rule
  // order. The null row needs its cast because a bare nullptr would fit several Validate overloads
  // equally well.
  const Case cases[] = {
      {"complete", Check(Register()), Passes()},
      {"bounds pass", Check(Register(), [](auto& r) { r.Port = 65535, r.Weight = 10000, r.Priority = 9; }), Passes()},
      {"lower bounds pass", Check(Register(), [](auto& r) { r.Port = 1, r.Weight = 0, r.Priority = 0; }), Passes()},
      {"port, weight and priority in order",
       Check(Register(), [](auto& r) { r.Port = 0, r.Weight = -1, r.Priority = 10; }),
       Fails(kFail, {"InstanceRegisterRequest: port should be in range (0, 65536)",
                     "InstanceRegisterRequest: weight should be in range [0, 10000]",
                     "InstanceRegisterRequest: priority should be in range [0, 9]"})},
      {"port 65536", Check(Register(), [](auto& r) { r.Port = 65536; }),
       Fails(kFail, {"InstanceRegisterRequest: port should be in range (0, 65536)"})},
      {"weight 10001", Check(Register(), [](auto& r) { r.Weight = 10001; }),
       Fails(kFail, {"InstanceRegisterRequest: weight should be in range [0, 10000]"})},
      {"location without campus", Check(Register(), [](auto& r) { r.Location = InstanceLocation{"r", "z", ""}; }),
       Fails(kFail, {"InstanceRegisterRequest: Region, Zone or Campus must not be empty"})},
      {"complete location", Check(Register(), [](auto& r) { r.Location = InstanceLocation{"r", "z", "c"}; }), Passes()},
      {"metadata with an empty key", Check(Register(), [](auto& r) { r.Metadata = StringMap{{"", "v"}}; }),
       Fails(kFail, {"InstanceRegisterRequest: metadata has empty key"})},
      {"nothing set", Check(InstanceRegisterRequest{}),
       Fails(kFail, {"InstanceRegisterRequest: serviceName should not be empty",
                     "InstanceRegisterRequest: serviceToken should not be empty",
                     "InstanceRegisterRequest: namespace should not be empty",
                     "InstanceRegisterRequest: host should not be empty",
                     "InstanceRegisterRequest: port should be in range (0, 65536)"})},
      {"absent", [] { return Validate(static_cast<const InstanceRegisterRequest*>(nullptr)); },
       Fails("InstanceRegisterRequest can not be nil")},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row.
  for (const Case& c : cases) EXPECT_EQ(OutcomeOf(c.validate()), c.want) << c.name;
}

TEST(ProviderValidation, HeartbeatAndDeregistration) {
  // Identity's arguments are service, token, namespace, id, host and port. With "id-1" an empty
  // address and port 0 pass, because the address rules are skipped, yet a missing token still
  // fails. With a token but no id, all four address rules report.
  const Case cases[] = {
      {"heartbeat without token",
       Check(Identity<InstanceHeartbeatRequest>("svc", "", "ns", "", "10.0.0.7", 8080)),
       Fails("fail to validate InstanceHeartbeatRequest: ", {"InstanceHeartbeatRequest: serviceToken should not be empty"})},
      {"heartbeat by address", Check(Identity<InstanceHeartbeatRequest>("svc", kToken, "ns", "", "h", 1)), Passes()},
      {"deregistration by id only", Check(Identity<InstanceDeRegisterRequest>("", kToken, "", "id-1", "", 0)), Passes()},
      {"deregistration by id without token: wrapped like the rest",
       Check(Identity<InstanceDeRegisterRequest>("", "", "", "id-1", "", 0)),
       Fails("fail to validate InstanceDeRegisterRequest: ", {"InstanceDeRegisterRequest: serviceToken should not be empty"})},
      {"deregistration with a token only", Check(Identity<InstanceDeRegisterRequest>("", kToken, "", "", "", 0)),
       Fails("fail to validate InstanceDeRegisterRequest: ",
             {"InstanceDeRegisterRequest: serviceName should not be empty when instanceId is empty",
              "InstanceDeRegisterRequest: namespace should not be empty when instanceId is empty",
              "InstanceDeRegisterRequest: host should not be empty when instanceId is empty",
              "InstanceDeRegisterRequest: port should be in range (0, 65536)"})},
      {"absent heartbeat", [] { return Validate(static_cast<const InstanceHeartbeatRequest*>(nullptr)); },
       Fails("InstanceHeartbeatRequest can not be nil")},
      {"absent deregistration", [] { return Validate(static_cast<const InstanceDeRegisterRequest*>(nullptr)); },
       Fails("InstanceDeRegisterRequest can not be nil")},
  };
  for (const Case& c : cases) EXPECT_EQ(OutcomeOf(c.validate()), c.want) << c.name;
}

TEST(ProviderValidation, CallResult) {
  const char* kFail = "fail to validate ServiceCallResult: ";
  // "nothing set" expects four messages and none about the request count, since an absent count is
  // allowed. The row for the gauge's own Validate goes through the member function, to show it
  // gives the same outcome as the free one; the temporary from Call() lives until that return
  // expression has been evaluated.
  const Case cases[] = {
      {"complete", Check(Call()), Passes()},
      {"status 0", Check(Call(), [](auto& r) { r.SetRetStatus(static_cast<RetStatus>(0)); }),
       Fails(kFail, {"ServiceCallResult: retStatus should be const RetSuccess or RetFail"})},
      {"requests 0", Check(Call(), [](auto& r) { r.SetRequestCount(0); }),
       Fails(kFail, {"ServiceCallResult: request count should not be less than 1"})},
      {"requests 2", Check(Call(), [](auto& r) { r.SetRequestCount(2); }), Passes()},
      {"nothing set", Check(ServiceCallResult{}),
       Fails(kFail, {"ServiceCallResult: The instance called can not be empty",
                     "ServiceCallResult: retStatus should be const RetSuccess or RetFail",
                     "ServiceCallResult: retCode should not be empty", "ServiceCallResult: delay should not be empty"})},
      {"absent", [] { return Validate(static_cast<const ServiceCallResult*>(nullptr)); },
       Fails("ServiceCallResult can not be nil")},
      {"the gauge's own Validate", [] { return Call().SetRetStatus(static_cast<RetStatus>(3)).Validate(); },
       Fails(kFail, {"ServiceCallResult: retStatus should be const RetSuccess or RetFail"})},
  };
  for (const Case& c : cases) EXPECT_EQ(OutcomeOf(c.validate()), c.want) << c.name;
}

TEST(ProviderValidation, DynamicWeightAndClientReport) {
  // Names the instance by id and leaves host empty and port 0, so clearing the id in a row brings
  // out both address failures at once.
  auto report = [] {
    DynamicWeightReportRequest r;
    r.Service = "svc";
    r.Namespace = "ns";
    r.Token = kToken;
    r.InstanceID = "id-1";
    r.SetMetric("cpu", "0.5");
    return r;
  };
  const char* kFail = "fail to validate DynamicWeightReportRequest: ";
  // SetMetrics({}) leaves a map that is present but empty, while reset() leaves none; both must
  // give the same message. In the "by address" row service and namespace are still set, so only
  // host and port are reported.
  const Case cases[] = {
      {"by id without host or port", Check(report()), Passes()},
      {"empty metrics", Check(report(), [](auto& r) { r.SetMetrics({}); }),
       Fails(kFail, {"DynamicWeightReportRequest: metrics should not be empty"})},
      {"absent metrics", Check(report(), [](auto& r) { r.Metrics.reset(); }),
       Fails(kFail, {"DynamicWeightReportRequest: metrics should not be empty"})},
      {"by address", Check(report(), [](auto& r) { r.InstanceID.clear(); }),
       Fails(kFail, {"DynamicWeightReportRequest: host should not be empty",
                     "DynamicWeightReportRequest: port should be in range (0, 65536)"})},
      {"no token", Check(report(), [](auto& r) { r.Token.clear(); }),
       Fails(kFail, {"DynamicWeightReportRequest: Token should not be empty"})},
      {"absent report", [] { return Validate(static_cast<const DynamicWeightReportRequest*>(nullptr)); },
       Fails("DynamicWeightReportRequest can not be nil")},
      {"client without version", Check(ReportClientRequest{}),
       Fails("fail to validate ReportClientRequest: ", {"ReportClientRequest: version should not be empty"})},
      {"client with version", Check(ReportClientRequest{}, [](auto& r) { r.Version = "2.5.12"; }), Passes()},
      {"absent client", [] { return Validate(static_cast<const ReportClientRequest*>(nullptr)); },
       Fails("ReportClientRequest can not be nil")},
  };
  for (const Case& c : cases) EXPECT_EQ(OutcomeOf(c.validate()), c.want) << c.name;
}

TEST(ServiceCallResult, GaugeAnswers) {
  ServiceCallResult r = Call();
  EXPECT_EQ(r.GetRequestCount(), 1) << "absent Requests counts one";
  r.SetRequestCount(5);
  EXPECT_EQ(r.GetRequestCount(), 5);
  // ServiceCallResult doesn't declare this getter or the next two, so these answers are inherited
  // through EmptyInstanceGauge.
  EXPECT_EQ(r.GetAPI(), 13);
  EXPECT_EQ(r.GetDelayRange(), ApiDelayMax);
  EXPECT_EQ(r.GetCircuitBreakerStatus(), nullptr);
  // Call() passes only an id, host and port to CountingInstance, so "svc" and "ns" are that type's
  // own values.
  EXPECT_EQ(r.GetService(), "svc");
  EXPECT_EQ(r.GetNamespace(), "ns");
  EXPECT_EQ(r.GetHost(), "10.0.0.9");
  EXPECT_EQ(r.GetPort(), 9090);
  EXPECT_EQ(r.GetID(), "i1");
  // Compares an optional with a plain duration, which holds only if a delay is present and equal.
  EXPECT_EQ(r.GetDelay(), 3ms);

  ServiceCallResult bare;
  // 0 can mean either an absent code or a real 0; GetRetCode on the next line is what tells them
  // apart.
  EXPECT_EQ(bare.GetRetCodeValue(), 0);
  EXPECT_EQ(bare.GetRetCode(), std::nullopt);
  EXPECT_EQ(bare.GetDelay(), std::nullopt);
  // No instance: empty answers rather than a crash.
  EXPECT_EQ(bare.GetHost(), "");
  EXPECT_EQ(bare.GetPort(), -1);
  // Negative codes come back unchanged.
  bare.SetRetCode(-7);
  EXPECT_EQ(bare.GetRetCodeValue(), -7);
}

TEST(ProviderRequests, TextFormsNeverShowTheToken) {
  InstanceRegisterRequest reg = Register();
  auto hb = Identity<InstanceHeartbeatRequest>("svc", kToken, "ns", "id-1", "10.0.0.7", 8080);
  // Has no id, unlike the heartbeat, to show that the text keeps "instanceID=" with nothing after
  // it.
  auto dereg = Identity<InstanceDeRegisterRequest>("svc", kToken, "ns", "", "10.0.0.7", 8080);
  // Metrics and InstanceID stay absent: String doesn't validate, and it prints neither.
  DynamicWeightReportRequest dw;
  dw.Service = "svc";
  dw.Namespace = "ns";
  dw.Host = "h";
  dw.Port = 1;
  dw.VpcId = "vpc-1";
  dw.Token = kToken;
  ReportClientRequest client;
  client.Host = "10.1.1.1";
  client.Version = "2.5.12";
  struct Text {
    std::string got;
    const char* want;
  };
  const Text texts[] = {
      {reg.String(), "{service=svc, namespace=ns, host=10.0.0.7, port=8080}"},
      {hb.String(), "{service=svc, namespace=ns, host=10.0.0.7, port=8080, instanceID=id-1}"},
      {dereg.String(), "{service=svc, namespace=ns, host=10.0.0.7, port=8080, instanceID=}"},
      {dw.String(), "{service=svc, namespace=ns, host=h, port=1, VpcId=vpc-1}"},
      {client.String(), R"({"Host":"10.1.1.1", "Version":"2.5.12"})"},
  };
  for (const Text& t : texts) {
    EXPECT_EQ(t.got, t.want);
    // Already implied by the exact match above, but it still fails if someone edits a wanted text
    // to include the token.
    EXPECT_EQ(t.got.find(kToken), std::string::npos) << t.got;
  }
  // Nor does a failed check.
  reg.Port = 0;
  // The record still carries the token, so an error message that printed it would be caught below.
  cx_common::Status s = Validate(&reg);
  // ASSERT rather than EXPECT, because the next line reads error(), which is there only when
  // validation failed.
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace vestrel::model

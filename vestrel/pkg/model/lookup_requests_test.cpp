/*
 * Checks the request validations and the small accessors of the lookup requests. The two table
 * tests build a request in a closure, run its Validate later, and compare the whole outcome: code,
 * detail, presence of a cause and the ordered messages. The remaining tests pin the complete error
 * text, the sliced service name, and how options and the answer slot behave on one request object.
 */
#include "vestrel/pkg/model/lookup_requests.h"

#include <functional>

#include <gtest/gtest.h>

#include "vestrel/pkg/model/model_testing.h"

namespace vestrel::model {
namespace {

using testutil::Fails;
using testutil::Outcome;
using testutil::OutcomeOf;
using testutil::Passes;

// Fits any default-constructible request with Service and Namespace members; everything else keeps
// its default, so a case shows only what it sets.
template <typename R>
R Named(std::string service, std::string ns) {
  R r;
  r.Service = std::move(service);
  r.Namespace = std::move(ns);
  return r;
}

// Covers the rules shared by the three lookups once per request type, because each Validate
// overload passes its own type name and that name shows up in both detail and messages.
TEST(LookupValidation, Table) {
  struct Case {
    const char* name;
    std::function<cx_common::Status()> validate;
    Outcome want;
  };
  // The closure holds its own copy of the request, so the pointer given to Validate is still good
  // when the loop runs the case, long after this helper has returned.
  auto one = [](std::string svc, std::string ns, StringMap meta) {
    auto r = Named<GetOneInstanceRequest>(std::move(svc), std::move(ns));
    r.Metadata = std::move(meta);
    return [r] { return Validate(&r); };
  };
  auto many = [](std::string svc, std::string ns, StringMap meta) {
    auto r = Named<GetInstancesRequest>(std::move(svc), std::move(ns));
    r.Metadata = std::move(meta);
    return [r] { return Validate(&r); };
  };
  // Takes no metadata, since this request type has no such field and its GetMetadata returns an
  // empty map.
  auto all = [](std::string svc, std::string ns) {
    auto r = Named<GetAllInstancesRequest>(std::move(svc), std::move(ns));
    return [r] { return Validate(&r); };
  };
  const Case cases[] = {
      {"one: all three rules fail, in order", one("", "", {{"", "x"}}),
       Fails("fail to validate GetOneInstanceRequest",
             {"GetOneInstanceRequest: service is empty", "GetOneInstanceRequest: namespace is empty",
              "GetOneInstanceRequest: metadata has empty key"})},
      {"one: several empty keys give one message", one("s", "n", {{"", "x"}, {"k", "v"}}),
       Fails("fail to validate GetOneInstanceRequest", {"GetOneInstanceRequest: metadata has empty key"})},
      {"one: absent", [] { return Validate(static_cast<const GetOneInstanceRequest*>(nullptr)); },
       Fails("GetOneInstanceRequest can not be nil")},
      {"one: named passes", one("s", "n", {}), Passes()},
      {"many: empty metadata passes", many("s", "n", {}), Passes()},
      {"many: an empty value passes", many("s", "n", {{"k", ""}}), Passes()},
      {"many: empty namespace", many("s", "", {}),
       Fails("fail to validate GetInstancesRequest", {"GetInstancesRequest: namespace is empty"})},
      {"many: absent", [] { return Validate(static_cast<const GetInstancesRequest*>(nullptr)); },
       Fails("GetInstancesRequest can not be nil")},
      {"all: named passes", all("s", "n"), Passes()},
      {"all: empty service", all("", "n"),
       Fails("fail to validate GetAllInstancesRequest", {"GetAllInstancesRequest: service is empty"})},
      {"all: absent", [] { return Validate(static_cast<const GetAllInstancesRequest*>(nullptr)); },
       Fails("GetAllInstancesRequest can not be nil")},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the streamed name
  // tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(OutcomeOf(c.validate()), c.want) << c.name;
}

TEST(LookupValidation, ServicesAndCalleeRequests) {
  struct Case {
    const char* name;
    std::function<cx_common::Status()> validate;
    Outcome want;
  };
  // Namespace stays empty in each case, passing ones included, which shows that the validation
  // does not require it.
  auto services = [](bool enable, std::string business, StringMap meta) {
    GetServicesRequest r;
    r.EnableBusiness = enable;
    r.Business = std::move(business);
    r.Metadata = std::move(meta);
    return [r] { return Validate(&r); };
  };
  // The argument order is namespace then service, the reverse of Named.
  auto callee = [](std::string ns, std::string svc) {
    InitCalleeServiceRequest r;
    r.Namespace = std::move(ns);
    r.Service = std::move(svc);
    return [r] { return Validate(&r); };
  };
  const Case cases[] = {
      {"business set, no metadata", services(true, "b", {}), Passes()},
      {"business enabled but empty: metadata not looked at", services(true, "", {{"k", "v"}}),
       Fails("input not correct", {"enablebusiness but none!"})},
      {"no business, no metadata", services(false, "", {}), Fails("input not correct", {"metadata empty!"})},
      {"no business, metadata", services(false, "", {{"k", "v"}}), Passes()},
      {"absent services", [] { return Validate(static_cast<const GetServicesRequest*>(nullptr)); },
       Fails("GetServicesRequest can not be nil")},
      {"callee with only a namespace", callee("n", ""), Fails("input not correct", {"namespace or service is empty"})},
      {"callee with only a service", callee("", "s"), Fails("input not correct", {"namespace or service is empty"})},
      {"callee named", callee("n", "s"), Passes()},
      {"absent callee", [] { return Validate(static_cast<const InitCalleeServiceRequest*>(nullptr)); },
       Fails("InitCalleeServiceRequest can not be nil")},
  };
  // The two half-filled callee cases expect the same message, as the check does not say which
  // field was empty.
  for (const Case& c : cases) EXPECT_EQ(OutcomeOf(c.validate()), c.want) << c.name;
}

// A default request has empty service and namespace but no metadata entries, so two of the three
// rules fail and the text counts 2 errors.
TEST(LookupValidation, ErrorTextNamesTheVersion) {
  GetOneInstanceRequest r;
  cx_common::Status cur = Validate(&r);
  cx_common::Status old = Validate(&r, Version::kOlder);
  // These must stop the test on failure, because error() is read from both statuses below.
  ASSERT_FALSE(cur.has_value());
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(cur.error().Kind(), cx_common::ErrorKind::kInvalidArgument);
  // Pins the text to the character, including the tab before each item and the blank line that
  // ends the list.
  EXPECT_EQ(cur.error().Text(),
            "vestrel-cpp version: 2.5.12, Vestrel-1001(ErrCodeAPIInvalidArgument): fail to validate "
            "GetOneInstanceRequest, cause: 2 errors occurred:\n\t* GetOneInstanceRequest: service is empty\n\t* "
            "GetOneInstanceRequest: namespace is empty\n\n");
  // Only the version differs between the two calls, so a search for that part is enough.
  EXPECT_NE(old.error().Text().find("version: 0.10.3"), std::string::npos);
}

// Runs through all three lookup types, since they inherit LookupService from one base.
TEST(LookupRequests, SliceNamesTheLookedUpService) {
  auto one = Named<GetOneInstanceRequest>("svc", "ns");
  EXPECT_EQ(one.LookupService(), "svc") << "no slice: the service alone";
  // Setting the slice after the first check shows that the name is computed on each call and not
  // stored when the request is built.
  one.SetSlice("blue");
  EXPECT_EQ(one.LookupService(), "svc.blue");
  auto many = Named<GetInstancesRequest>("svc", "ns");
  many.SetSlice("s1");
  EXPECT_EQ(many.LookupService(), "svc.s1");
  auto all = Named<GetAllInstancesRequest>("svc", "ns");
  all.SetSlice("s2");
  EXPECT_EQ(all.LookupService(), "svc.s2");
}

TEST(LookupRequests, OptionsAbsentUntilSetAndAnswerSlotIsTheRequestsOwn) {
  GetOneInstanceRequest r;
  EXPECT_FALSE(r.GetTimeoutPtr().has_value());
  EXPECT_FALSE(r.GetRetryCountPtr().has_value());
  r.SetTimeout(std::chrono::milliseconds(250));
  // Zero is the telling value here: it must be distinguishable from a count that was never set.
  r.SetRetryCount(0);
  // Dereferencing an empty optional is undefined, so presence is asserted before the value is
  // read.
  ASSERT_TRUE(r.GetTimeoutPtr().has_value());
  EXPECT_EQ(*r.GetTimeoutPtr(), std::chrono::milliseconds(250));
  ASSERT_TRUE(r.GetRetryCountPtr().has_value()) << "a retry count of 0 is set, not absent";
  EXPECT_EQ(*r.GetRetryCountPtr(), 0);

  r.GetResponse().FlowID = 9;
  EXPECT_EQ(r.GetResponse().FlowID, 9u);
  // as_const selects the const overload; equal addresses prove that both overloads return the same
  // slot and not a copy.
  EXPECT_EQ(&r.GetResponse(), &std::as_const(r).GetResponse());

  r.SetCanary("c1");
  EXPECT_EQ(r.GetCanary(), "c1");
  GetAllInstancesRequest all = Named<GetAllInstancesRequest>("s", "n");
  EXPECT_TRUE(all.GetMetadata().empty());
}

}  // namespace
}  // namespace vestrel::model

/*
 * Checks the rule cache, rule request validation and the response accessors. The cache tests
 * compare pointers, not only matching results, to tell a reused expression from one compiled
 * again. The response tests fill the fields of a concrete answer and read them back through its
 * base class, which is how code that knows only a rule or a mesh would see them.
 */
#include "vestrel/pkg/model/rules.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "vestrel/pkg/model/model_testing.h"

namespace vestrel::model {
namespace {

using testutil::Fails;
using testutil::OutcomeOf;
using testutil::Passes;

TEST(RuleCache, EachPatternIsCompiledOncePerText) {
  RuleCachePtr cache = NewRuleCache();
  // A plain lookup never compiles, so a new cache has nothing for the pattern yet.
  EXPECT_EQ(cache->GetRegexMatcher("^a.*"), nullptr);

  auto first = GetOrCompileRegexMatcher(*cache, "^a.*");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto again = GetOrCompileRegexMatcher(*cache, "^a.*");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(first->get(), again->get()) << "the second use takes the cached expression";
  EXPECT_EQ(cache->GetRegexMatcher("^a.*").get(), first->get());

  auto other = GetOrCompileRegexMatcher(*cache, "^b.*");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->get(), first->get());

  // A working match shows that the cached pointers belong to the right patterns: the first accepts
  // "abc" but not "bcd", and the second accepts "bcd".
  EXPECT_TRUE(RE2::FullMatch("abc", **first));
  EXPECT_FALSE(RE2::FullMatch("bcd", **first));
  EXPECT_TRUE(RE2::FullMatch("bcd", **other));
}

TEST(RuleCache, AnInvalidPatternIsAnErrorAndNotStored) {
  RuleCachePtr cache = NewRuleCache();
  // Each pattern fails for its own reason: an unclosed group, a reversed range, and a repeat with
  // nothing before it.
  for (const char* bad : {"a(b", "[z-a]", "*x"}) {
    auto got = GetOrCompileRegexMatcher(*cache, bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Kind(), cx_common::ErrorKind::kInvalidArgument) << bad;
    // The error must quote the pattern, so that whoever reads it can find the faulty rule.
    EXPECT_NE(got.error().Text().find(bad), std::string::npos) << got.error().Text();
    EXPECT_EQ(cache->GetRegexMatcher(bad), nullptr) << bad;
  }
}

TEST(RuleCache, MessagesAreKeysByIdentityNotContent) {
  RuleCachePtr cache = NewRuleCache();
  google::protobuf::StringValue a;
  google::protobuf::StringValue b;
  a.set_value("same");
  b.set_value("same");
  // Makes sure the two messages really are equal, or the miss for b below would prove nothing
  // about identity.
  ASSERT_EQ(a.SerializeAsString(), b.SerializeAsString());

  cache->SetMessageCache(&a, 1);
  ASSERT_TRUE(cache->GetMessageCache(&a).has_value());
  // The literal 1 is stored as an int, and any_cast throws unless it names exactly that type.
  EXPECT_EQ(std::any_cast<int>(*cache->GetMessageCache(&a)), 1);
  EXPECT_FALSE(cache->GetMessageCache(&b).has_value()) << "equal content is another key";

  // Storing for b adds a second entry and leaves the value of a at 1.
  cache->SetMessageCache(&b, 2);
  EXPECT_EQ(std::any_cast<int>(*cache->GetMessageCache(&a)), 1);
  EXPECT_EQ(std::any_cast<int>(*cache->GetMessageCache(&b)), 2);
}

TEST(ServiceRuleRequest, Validation) {
  struct Case {
    const char* ns;
    const char* svc;
    testutil::Outcome want;
  };
  const Case cases[] = {
      {"ns", "svc", Passes()},
      {"", "", Fails("fail to validate GetServiceRuleRequest",
                     {"GetServiceRuleRequest: service is empty", "GetServiceRuleRequest: namespace is empty"})},
      {"ns", "", Fails("fail to validate GetServiceRuleRequest", {"GetServiceRuleRequest: service is empty"})},
  };
  for (const Case& c : cases) {
    GetServiceRuleRequest r;
    r.Namespace = c.ns;
    r.Service = c.svc;
    EXPECT_EQ(OutcomeOf(Validate(&r)), c.want) << c.ns << "/" << c.svc;
    EXPECT_TRUE(r.GetMetadata().empty());
  }
  EXPECT_EQ(OutcomeOf(Validate(static_cast<const GetServiceRuleRequest*>(nullptr))),
            Fails("GetServiceRuleRequest can not be nil"));
}

TEST(ServiceRuleResponse, Accessors) {
  GetServiceRuleRequest req;
  // A reference into the request, so the values set here are the ones read through
  // req.GetResponse() below.
  ServiceRuleResponse& resp = req.GetResponse();
  resp.Type = EventRouting;
  resp.Service = {"ns", "svc"};
  resp.Value = std::string("rule");
  resp.Revision = "r7";
  resp.RuleCache = NewRuleCache();
  resp.ValidateError = cx_common::Error("bad pattern");
  const ServiceRule& rule = req.GetResponse();
  EXPECT_EQ(rule.GetType(), EventRouting);
  EXPECT_EQ(rule.GetNamespace(), "ns");
  EXPECT_EQ(rule.GetService(), "svc");
  EXPECT_EQ(std::any_cast<std::string>(rule.GetValue()), "rule");
  EXPECT_EQ(rule.GetRevision(), "r7");
  EXPECT_EQ(rule.GetRuleCache(), resp.RuleCache);
  ASSERT_TRUE(rule.GetValidateError().has_value());
  EXPECT_EQ(rule.GetValidateError()->Text(), "bad pattern");
  EXPECT_TRUE(rule.IsInitialized());
  // Stays false although a rule cache was set above, since this response type answers it with a
  // constant.
  EXPECT_FALSE(rule.IsCacheLoaded());

  MeshResponse mesh;
  mesh.Type = EventMesh;
  mesh.Service = {"ns", "m1"};
  const Mesh& m = mesh;
  EXPECT_EQ(m.GetType(), EventMesh);
  EXPECT_EQ(m.GetService(), "m1");
  EXPECT_TRUE(m.IsInitialized());
}

}  // namespace
}  // namespace vestrel::model

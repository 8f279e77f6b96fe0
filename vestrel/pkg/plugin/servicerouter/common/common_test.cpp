/*
 * Covers the shared router helpers with tables of inputs and exact expectations. Parameter
 * validation is compared by error code, text and cause, with rules built from JSON by the
 * routertest helpers. The pattern tests check the limits, the wording of faults and unanchored
 * search, and the rest cover record access and map formatting.
 */
#include "vestrel/pkg/plugin/servicerouter/common/common.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vestrel/pkg/model/model_testing.h"
#include "vestrel/pkg/plugin/servicerouter/common/routertest/router_testing.h"

namespace vestrel::plugin::servicerouter::common {
namespace {

namespace rt = routertest;
using model::testutil::Outcome;
using model::testutil::OutcomeOf;

constexpr const char* kGood = R"({"inbounds":[{"destinations":[{"weight":100}]}]})";
// The pattern "(a" lacks its closing parenthesis. The rule is still created and carries the
// problem as a validation error, which is what the invalid-rule cases need.
constexpr const char* kBadRegex = R"({"inbounds":[{"destinations":[{"metadata":{"k":{"type":"REGEX","value":"(a"}}}]}]})";

using model::testutil::FailsWith;

// A rule that cannot be built is recorded as a failure and returned as null, so callers that
// dereference the result assert on it first.
std::shared_ptr<const model::ServiceRule> Rule(const std::string& ns, const std::string& svc, const char* json) {
  auto r = rt::RouteRule(ns, svc, json);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  return r ? *r : nullptr;
}

TEST(RouteParams, ValidateParamsChecksTheRouteInfoThenBothRules) {
  const model::ServiceInfo dst("callee", "ns");
  auto good = Rule("ns", "callee", kGood);
  auto badDst = Rule("ns", "callee", kBadRegex);
  auto badSrc = Rule("src-ns", "caller", kBadRegex);
  auto pending = rt::UninitialisedRouteRule("ns", "callee");
  // Stops the test before the next line dereferences the rule and its error. That error's text
  // then serves as the expected cause.
  ASSERT_TRUE(badDst && badDst->GetValidateError());
  const std::string regexFault = badDst->GetValidateError()->Text();

  struct Case {
    std::string name;
    bool withInfo;
    bool withDst;
    std::shared_ptr<const model::ServiceRule> dstRule, srcRule;
    Outcome want;
  };
  // Both bad rules share the same regex fault, so only the namespace and service in the message
  // show which one was reported. With both invalid, ns/callee is expected, which pins the order of
  // the checks. The pending rule is built for ns/callee and keeps those names even when it is
  // passed as the source rule.
  const Case cases[] = {
      {"no route info", false, false, nullptr, nullptr,
       FailsWith(1001, "GetFilteredInstances param invalid, routeInfo can't be nil")},
      {"no destination", true, false, good, nullptr, FailsWith(1001, "GetFilteredInstances param invalid, dstService must exist")},
      {"no rules", true, true, nullptr, nullptr, Outcome{}},
      {"a valid destination rule and no source rule", true, true, good, nullptr, Outcome{}},
      {"both valid", true, true, good, good, Outcome{}},
      {"an invalid destination rule", true, true, badDst, nullptr,
       FailsWith(1011, "GetFilteredInstances param invalid, please check rule for (namespace=ns, service=callee)", {regexFault})},
      {"an invalid source rule", true, true, good, badSrc,
       FailsWith(1011, "GetFilteredInstances param invalid, please check rule for (namespace=src-ns, service=caller)",
            {regexFault})},
      {"the destination rule is checked first", true, true, badDst, badSrc,
       FailsWith(1011, "GetFilteredInstances param invalid, please check rule for (namespace=ns, service=callee)", {regexFault})},
      {"a rule not initialised", true, true, pending, nullptr,
       FailsWith(1001, "GetFilteredInstances param invalid, route rule for (namespace=ns, service=callee) not initialized")},
      {"a source rule not initialised", true, true, nullptr, pending,
       FailsWith(1001, "GetFilteredInstances param invalid, route rule for (namespace=ns, service=callee) not initialized")},
  };
  for (const auto& c : cases) {
    RouteInfo info;
    if (c.withDst) info.DestService = &dst;
    info.DestRouteRule = c.dstRule;
    info.SourceRouteRule = c.srcRule;
    // Without withInfo a null pointer is passed, so the prepared info is ignored for that row.
    EXPECT_EQ(OutcomeOf(ValidateParams(c.withInfo ? &info : nullptr)), c.want) << c.name;
  }
}

TEST(RouteParams, RoutingOfReadsTheRulesRecord) {
  auto good = Rule("ns", "callee", kGood);
  ASSERT_TRUE(good);
  ASSERT_NE(RoutingOf(*good), nullptr);
  // Compares addresses, so the helper must return the very record the rule holds and not a copy.
  EXPECT_EQ(RoutingOf(*good), rt::RoutingOf(*good));
  // The temporary rule lives until the end of the full expression, long enough for the call. It
  // has no Routing record, hence null.
  EXPECT_EQ(RoutingOf(*rt::UninitialisedRouteRule("ns", "callee")), nullptr);
}

std::string Repeat(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// Malformed patterns contain the marker word "secret", so finding it in an error text would show
// that the pattern leaked into the message.
TEST(CallPatterns, CompileWithinTheLimitsAndNeverQuoteThePattern) {
  struct Case {
    std::string name;
    std::string pattern;
    bool ok;
    std::string fault;  // part of the error text
  };
  // The two length rows sit on either side of the limit, at 1024 and 1025 bytes. The last row is
  // only 30 * 13 = 390 bytes and passes the length check, but its repeats expand to 30 * 1000 =
  // 30000 wildcard positions and exceed the memory budget.
  const Case cases[] = {
      {"plain", "^pro.*d$", true, ""},
      {"at the length limit", std::string(kMaxCallPatternLength, 'a'), true, ""},
      {"past the length limit", std::string(kMaxCallPatternLength + 1, 'a'), false, "longer than 1024 bytes"},
      {"a missing paren", "secret(value", false, "missing closing )"},
      {"a bad escape", "secret\\qvalue", false, "bad escape sequence"},
      {"too large for its memory", Repeat("secret.{1000}", 30), false, "expression too large"},
  };
  for (const auto& c : cases) {
    auto re = CompileCallPattern(c.pattern);
    ASSERT_EQ(re.has_value(), c.ok) << c.name;
    // A successful result holds no error, so the checks below apply only to failures.
    if (c.ok) continue;
    EXPECT_NE(re.error().Text().find(c.fault), std::string::npos) << c.name << ": " << re.error().Text();
    EXPECT_EQ(re.error().Text().find("secret"), std::string::npos) << c.name << ": " << re.error().Text();
    EXPECT_EQ(re.error().Kind(), cx_common::ErrorKind::kInvalidArgument) << c.name;
  }
}

TEST(CallPatterns, SearchIsUnanchored) {
  struct Case {
    std::string pattern, text;
    bool finds;
  };
  // The pairs set anchored against free patterns: "p.o" is found inside "xxprodxx", whereas "^rod"
  // fails on "prod" because the match would have to begin at the first character.
  const Case cases[] = {
      {"rod", "prod", true}, {"^rod", "prod", false}, {"p.o", "xxprodxx", true}, {"^prod$", "prod", true}, {"test", "prod", false},
  };
  for (const auto& c : cases) {
    auto re = CompileCallPattern(c.pattern);
    ASSERT_TRUE(re);
    EXPECT_EQ(RegexFinds(*re, c.text), c.finds) << c.pattern << " in " << c.text;
  }
  // Passes an empty matcher, which must give false without touching an expression.
  EXPECT_FALSE(RegexFinds(nullptr, "x"));
}

TEST(RouteTexts, MapTextHasAscendingKeys) {
  EXPECT_EQ(MapText({}), "map[]");
  EXPECT_EQ(MapText({{"env", "prod"}}), "map[env:prod]");
  // The keys are given as b, a and expected as a, b, so the output must not depend on insertion
  // order.
  EXPECT_EQ(MapText({{"b", "2"}, {"a", "1"}}), "map[a:1 b:2]");
}

}  // namespace
}  // namespace vestrel::plugin::servicerouter::common

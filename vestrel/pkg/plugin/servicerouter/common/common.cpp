/*
 * Provides stateless helpers for routers that read route rules. ValidateParams chains the route
 * info check and the rule checks, stopping at the first fault; RoutingOf then digs the typed
 * record out of a rule. CompileCallPattern turns a pattern into a matcher under length and memory
 * limits, and RegexFinds applies it. MapText formats metadata for error texts.
 */
#include "vestrel/pkg/plugin/servicerouter/common/common.h"

#include <re2/re2.h>

#include <any>

#include "v1/model/routing.pb.h"
#include "vestrel/pkg/model/error.h"

namespace vestrel::plugin::servicerouter::common {

cx_common::Status checkRouteRule(const model::ServiceRule* rule) {
  if (rule == nullptr) return cx_common::Ok();
  // Initialisation is tested first, as the validation error is consulted only for an initialised
  // rule. A rule that fails validation passes its error on as the cause; one that is not
  // initialised has no cause to give.
  if (rule->IsInitialized()) {
    const auto& invalid = rule->GetValidateError();
    if (!invalid) return cx_common::Ok();
    return std::unexpected(model::NewSDKError(
        model::ErrCodeInvalidRule, *invalid,
        "GetFilteredInstances param invalid, please check rule for (namespace={}, service={})", rule->GetNamespace(),
        rule->GetService()));
  }
  return std::unexpected(model::NewSDKError(
      model::ErrCodeAPIInvalidArgument, std::nullopt,
      "GetFilteredInstances param invalid, route rule for (namespace={}, service={}) not initialized",
      rule->GetNamespace(), rule->GetService()));
}

cx_common::Status checkRouteInfo(const RouteInfo* info) {
  if (info == nullptr) {
    return std::unexpected(model::NewSDKError(model::ErrCodeAPIInvalidArgument, std::nullopt,
                                              "GetFilteredInstances param invalid, routeInfo can't be nil"));
  }
  if (info->DestService == nullptr) {
    return std::unexpected(model::NewSDKError(model::ErrCodeAPIInvalidArgument, std::nullopt,
                                              "GetFilteredInstances param invalid, dstService must exist"));
  }
  return cx_common::Ok();
}

cx_common::Status ValidateParams(const RouteInfo* info) {
  // Must come first, since the next two lines dereference info. The destination rule precedes the
  // source rule, so when both are invalid the error names the destination's service.
  if (auto s = checkRouteInfo(info); !s) return s;
  if (auto s = checkRouteRule(info->DestRouteRule.get()); !s) return s;
  return checkRouteRule(info->SourceRouteRule.get());
}

// The returned pointer is borrowed: it stays valid only while the rule, or whoever owns the
// record, keeps it alive.
const api::v1::model::Routing* RoutingOf(const model::ServiceRule& rule) {
  using api::v1::model::Routing;
  const std::any& v = rule.GetValue();
  if (!v.has_value()) return nullptr;
  // The cache keeps the record by shared pointer; a plain pointer is taken too, for a holder
  // that owns the record elsewhere.
  if (const auto* p = std::any_cast<std::shared_ptr<const Routing>>(&v)) return p->get();
  if (const auto* p = std::any_cast<std::shared_ptr<Routing>>(&v)) return p->get();
  if (const auto* p = std::any_cast<const Routing*>(&v)) return *p;
  if (const auto* p = std::any_cast<Routing*>(&v)) return *p;
  return nullptr;
}

namespace {

// RE2's own error text quotes the offending part of the pattern, so the fault is named by its code.
std::string_view PatternFault(re2::RE2::ErrorCode code) {
  switch (code) {
    case re2::RE2::ErrorBadEscape:
      return "bad escape sequence";
    case re2::RE2::ErrorBadCharClass:
      return "bad character class";
    case re2::RE2::ErrorBadCharRange:
      return "bad character class range";
    case re2::RE2::ErrorMissingBracket:
      return "missing closing ]";
    case re2::RE2::ErrorMissingParen:
      return "missing closing )";
    case re2::RE2::ErrorUnexpectedParen:
      return "unexpected closing )";
    case re2::RE2::ErrorTrailingBackslash:
      return "trailing \\ at end of expression";
    case re2::RE2::ErrorRepeatArgument:
      return "repeat argument missing";
    case re2::RE2::ErrorRepeatSize:
      return "bad repetition argument";
    case re2::RE2::ErrorRepeatOp:
      return "bad repetition operator";
    case re2::RE2::ErrorBadPerlOp:
      return "bad perl operator";
    case re2::RE2::ErrorBadUTF8:
      return "invalid UTF-8 in expression";
    case re2::RE2::ErrorBadNamedCapture:
      return "bad named capture group";
    case re2::RE2::ErrorPatternTooLarge:
      return "expression too large";
    // Catches codes without a case of their own, such as ErrorInternal.
    default:
      return "expression does not compile";
  }
}

}  // namespace

cx_common::Result<model::RegexMatcher> CompileCallPattern(std::string_view pattern) {
  // Checked before RE2 sees the pattern, so an overlong one costs no parsing: 1024 bytes still
  // pass, 1025 fail.
  if (pattern.size() > kMaxCallPatternLength) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           "invalid regular expression: longer than " + std::to_string(kMaxCallPatternLength) + " bytes");
  }
  re2::RE2::Options options;
  // RE2 logs a failed parse together with the pattern by default, which would put the text into
  // the log that the error message takes care to leave out.
  options.set_log_errors(false);
  // The budget is 1 << 20 = 1048576 bytes. A short pattern can still exceed it through counted
  // repeats, and then fails as "expression too large".
  options.set_max_mem(kCallPatternMaxMem);
  // RE2 objects cannot be copied, so the matcher shares ownership of one const instance. The
  // constructor reports a bad pattern through ok(), not by throwing.
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           "invalid regular expression: " + std::string(PatternFault(re->error_code())));
  }
  return model::RegexMatcher(std::move(re));
}

// An empty matcher finds nothing instead of being dereferenced. PartialMatch accepts a hit at any
// position, so "rod" matches "prod", while "^rod" does not.
bool RegexFinds(const model::RegexMatcher& re, std::string_view text) {
  return re && re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re);
}

// Does no sorting of its own and relies on the iteration order of StringMap. The space goes before
// each entry but the first, so an empty map gives "map[]" and two entries give "map[a:1 b:2]".
std::string MapText(const model::StringMap& values) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : values) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
  return out;
}

}  // namespace vestrel::plugin::servicerouter::common

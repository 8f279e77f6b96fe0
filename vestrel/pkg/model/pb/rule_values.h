// Cached rule values that wrap the registry's answers: routing rules (ServiceRuleInProto),
// rate-limit rules (ServiceRateLimitRuleInProto), the mesh configuration (MeshConfigProto) and
// the mesh (MeshProto). Before a rule value is published, ValidateAndBuildCache prepares it:
// routing works on a cleaned copy of the answer's rules (disabled routes dropped, destination
// weight 100 and priority 9 filled where absent); rate-limit rules are ordered, defaulted and
// grouped by parent rule in the answer itself. Validation compiles every regular expression the
// matchers will need into the value's rule cache. A rule set that fails validation is kept with
// its error, so that lookups can report it.
//
// Preparation runs on the cache's update path before the value is shared; afterwards a value
// and its rule cache are only read, from any number of tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/model/rules.h"

namespace google::protobuf {
class Message;
template <typename K, typename V>
class Map;
}  // namespace google::protobuf
namespace api::v1::model {
class DiscoverResponse;
class MatchString;
class Mesh;
class MeshConfig;
class RateLimit;
class Routing;
class Rule;
}  // namespace api::v1::model

namespace vestrel::model::pb {

namespace v1 = ::api::v1::model;

using MatcherMap = google::protobuf::Map<std::string, v1::MatchString>;

// Whether a rate-limit action names a registered rate-limiter plugin.
using RateLimiterNameCheck = std::function<bool(std::string_view action)>;

// Prepares one matcher: a VARIABLE value may not be empty, and a REGEX or INVERT_REGEX text is
// compiled (once per text and cache) into the cache. Absent counts as EXACT, TEXT, empty.
cx_common::Status BuildCacheForMatchString(const v1::MatchString* matcher, RuleCache& cache);
// The same for every label of the map, in key order, stopping at the first error.
cx_common::Status BuildCacheFromMatcher(const MatcherMap& matchers, RuleCache& cache);

// The per-kind preparation of a rule set.
class ServiceRuleAssistant {
 public:
  virtual ~ServiceRuleAssistant() = default;
  // The rule message picked out of the answer (none when the answer has none) and its revision.
  struct RuleValue {
    std::shared_ptr<google::protobuf::Message> Message;
    std::string Revision;
  };
  virtual RuleValue ParseRuleValue(const std::shared_ptr<v1::DiscoverResponse>& response) const = 0;
  virtual void SetDefault(google::protobuf::Message* message) const = 0;
  virtual cx_common::Status Validate(const google::protobuf::Message* message, RuleCache& cache) const = 0;
};

// Routing: a cleaned copy of the answer's rules; validation of route and nearby matchers.
class RoutingAssistant final : public ServiceRuleAssistant {
 public:
  RuleValue ParseRuleValue(const std::shared_ptr<v1::DiscoverResponse>& response) const override;
  void SetDefault(google::protobuf::Message*) const override {}
  cx_common::Status Validate(const google::protobuf::Message* message, RuleCache& cache) const override;
};

// Rate limits: the answer's own message, ordered and defaulted in place.
class RateLimitingAssistant final : public ServiceRuleAssistant {
 public:
  // `registered` tells which actions name a rate-limiter plugin; none refuses every action.
  explicit RateLimitingAssistant(RateLimiterNameCheck registered) : registered_(std::move(registered)) {}
  RuleValue ParseRuleValue(const std::shared_ptr<v1::DiscoverResponse>& response) const override;
  void SetDefault(google::protobuf::Message* message) const override;
  cx_common::Status Validate(const google::protobuf::Message* message, RuleCache& cache) const override;

 private:
  RateLimiterNameCheck registered_;
};

// Rate-limit order: ascending priority, then id by bytes (absent values are 0 and "").
bool RateLimitRuleLess(const v1::Rule& a, const v1::Rule& b);

// What every value made from one answer shares: the answer's service key, whether it was made
// from an answer, its revision, its value and event type, and its cache-file mark.
template <typename Interface>
class ProtoValue : public Interface {
 public:
  const std::string& GetNamespace() const override { return key_.Namespace; }
  const std::string& GetService() const override { return key_.Service; }
  const std::string& GetRevision() const override { return revision_; }
  EventType GetType() const override { return eventType_; }
  const std::any& GetValue() const override { return value_; }
  bool IsInitialized() const override { return initialized_; }
  // Overrides the interface's own where it has one (instances), a plain member elsewhere: clang
  // would take the missing "override" for a slip in the instantiations that override.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winconsistent-missing-override"
#endif
  bool IsCacheLoaded() const { return CacheLoaded.load(std::memory_order_acquire) > 0; }
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

  // 1 while the value comes from a cache file and no answer has confirmed it.
  mutable std::atomic<int32_t> CacheLoaded{0};

 protected:
  // Key, initialised flag and event type of the answer.
  void Init(const v1::DiscoverResponse& response);

  ServiceKey key_;
  bool initialized_ = false;
  std::string revision_;
  std::any value_;
  EventType eventType_ = EventUnknown;
};

// A rule value: a rule cache, and the error its validation found.
class RuleValueBase : public ProtoValue<ServiceRule> {
 public:
  RuleCachePtr GetRuleCache() const override { return ruleCache_; }
  const std::optional<cx_common::Error>& GetValidateError() const override { return validateError_; }
  bool IsCacheLoaded() const override { return ProtoValue::IsCacheLoaded(); }

 protected:
  // Defaults, then validation into the rule cache; the error is also kept.
  cx_common::Status Prepare(const ServiceRuleAssistant& assistant, google::protobuf::Message* message);

  RuleCachePtr ruleCache_ = NewRuleCache();
  std::optional<cx_common::Error> validateError_;
};

// Routing rules of one service. GetValue holds std::shared_ptr<const v1::Routing> (empty when
// the answer had no routing).
class ServiceRuleInProto final : public RuleValueBase {
 public:
  // None: the empty, uninitialised value.
  explicit ServiceRuleInProto(std::shared_ptr<v1::DiscoverResponse> response);

  // The cleaned rules, or null.
  const v1::Routing* GetRouting() const { return routing_.get(); }
  // Defaults, then validation into the rule cache; the error is also kept as GetValidateError.
  cx_common::Status ValidateAndBuildCache();

 private:
  std::shared_ptr<v1::Routing> routing_;
  RoutingAssistant assistant_;
};

// The rate-limit rules that share one parent rule, in rule order.
struct RateLimitRuleSet {
  std::vector<const v1::Rule*> Rules;
};
using RateLimitRuleSets = std::map<std::string, RateLimitRuleSet>;

// What validation stores for every valid rate-limit rule, under the rule message.
struct RateLimitRuleCache {
  std::chrono::nanoseconds MaxDuration{0};
};

// Rate-limit rules of one service. GetValue holds std::shared_ptr<const RateLimitRuleSets>
// (parent id → set; empty when the answer had no rate limit).
class ServiceRateLimitRuleInProto final : public RuleValueBase {
 public:
  ServiceRateLimitRuleInProto(std::shared_ptr<v1::DiscoverResponse> response, RateLimiterNameCheck registered);

  // The answer's rate-limit message, or null.
  const v1::RateLimit* GetMessage() const { return message_.get(); }
  const RateLimitRuleSets& GetRuleSets() const { return *sets_; }
  cx_common::Status ValidateAndBuildCache();

 private:
  std::shared_ptr<v1::RateLimit> message_;
  std::shared_ptr<RateLimitRuleSets> sets_;
  RateLimitingAssistant assistant_;
};

// The mesh configuration of an answer. GetValue holds std::shared_ptr<const v1::MeshConfig>
// (empty when absent).
class MeshConfigProto final : public ProtoValue<MeshConfig> {
 public:
  explicit MeshConfigProto(std::shared_ptr<const v1::DiscoverResponse> response);
  const v1::MeshConfig* GetMeshConfig() const;
};

// The mesh of an answer. GetValue holds std::shared_ptr<const v1::Mesh> (empty when absent).
class MeshProto final : public ProtoValue<Mesh> {
 public:
  explicit MeshProto(std::shared_ptr<const v1::DiscoverResponse> response);
};

}  // namespace vestrel::model::pb

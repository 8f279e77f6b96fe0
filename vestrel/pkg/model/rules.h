// Service rules and mesh data: the rule request with its answer, the per-rule cache that a
// validated rule carries (compiled expressions by pattern text, one value per rule message), and
// the mesh requests and answers.
//
// A rule cache is filled while its rule is validated, before the rule is published, and only
// read afterwards; it locks anyway, so a late writer cannot corrupt a reader's map.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/model/request_options.h"

namespace google::protobuf {
class Message;
}
namespace re2 {
class RE2;
}

namespace vestrel::model {

using RegexMatcher = std::shared_ptr<const re2::RE2>;

// Compiles a rule's pattern (RE2 syntax, the routing and rate-limit rules' own); an invalid
// pattern is an error naming it, never a throw.
cx_common::Result<RegexMatcher> CompileRegex(std::string_view pattern);

class RuleCache {
 public:
  virtual ~RuleCache() = default;
  // The value stored for this very message object (equal content is another key), or none.
  virtual std::optional<std::any> GetMessageCache(const google::protobuf::Message* message) const = 0;
  // The compiled expression of the pattern text, or none.
  virtual RegexMatcher GetRegexMatcher(const std::string& pattern) const = 0;
  virtual void PutRegexMatcher(const std::string& pattern, RegexMatcher matcher) = 0;
  virtual void SetMessageCache(const google::protobuf::Message* message, std::any value) = 0;
};
using RuleCachePtr = std::shared_ptr<RuleCache>;

RuleCachePtr NewRuleCache();

// The pattern's cached expression, compiled and stored on first need: each text is compiled once
// per cache.
cx_common::Result<RegexMatcher> GetOrCompileRegexMatcher(RuleCache& cache, const std::string& pattern);

class ServiceRule : public Services {
 public:
  virtual RuleCachePtr GetRuleCache() const = 0;
  virtual const std::optional<cx_common::Error>& GetValidateError() const = 0;
  virtual bool IsCacheLoaded() const = 0;
};

struct ServiceRuleResponse : KeyedValueResponse<ServiceRule> {
  RuleCachePtr RuleCache;

  RuleCachePtr GetRuleCache() const override { return RuleCache; }
  const std::optional<cx_common::Error>& GetValidateError() const override { return ValidateError; }
  bool IsCacheLoaded() const override { return false; }
};

struct GetServiceRuleRequest : ServiceMetadata, CallOptions {
  uint64_t FlowID = 0;
  std::string Namespace;
  std::string Service;

  const std::string& GetService() const override { return Service; }
  const std::string& GetNamespace() const override { return Namespace; }
  // Always none.
  const StringMap& GetMetadata() const override;
  // The request's own answer slot.
  ServiceRuleResponse& GetResponse() { return response_; }
  const ServiceRuleResponse& GetResponse() const { return response_; }

 private:
  ServiceRuleResponse response_;
};

struct GetMeshConfigRequest : CallOptions {
  uint64_t FlowID = 0;
  std::string Namespace;
  std::string Business;
  std::string MeshType;
  std::string MeshId;

  const std::string& GetMeshType() const { return MeshType; }
  const std::string& GetNamespace() const { return Namespace; }
  const std::string& GetBusiness() const { return Business; }
};

struct GetMeshRequest : CallOptions {
  uint64_t FlowID = 0;
  std::string Namespace;
  std::string Business;
  std::string MeshId;

  const std::string& GetMeshId() const { return MeshId; }
  const std::string& GetNamespace() const { return Namespace; }
  const std::string& GetBusiness() const { return Business; }
};

class MeshConfig : public Services {};
class Mesh : public Services {};
using MeshConfigResponse = KeyedValueResponse<MeshConfig>;
using MeshResponse = KeyedValueResponse<Mesh>;

// An absent request fails with "GetServiceRuleRequest can not be nil"; otherwise only an empty
// service or namespace can fail.
cx_common::Status Validate(const GetServiceRuleRequest* request, Version version = Version::kCurrent);

}  // namespace vestrel::model

/*
 * Keeps what is worked out for a service rule: compiled RE2 expressions by pattern text and one
 * value per rule message. GetOrCompileRegexMatcher ties the parts together by looking in the
 * cache, compiling on a miss and storing only a success. One shared mutex guards both maps, so
 * lookups can run side by side while a store runs alone.
 */
#include "vestrel/pkg/model/rules.h"

#include <mutex>
#include <unordered_map>

#include <re2/re2.h>

#include "vestrel/pkg/model/lookup_requests.h"

namespace vestrel::model {

namespace {

class ruleCache final : public RuleCache {
 public:
  std::optional<std::any> GetMessageCache(const google::protobuf::Message* message) const override {
    std::shared_lock lock(mu_);
    auto it = messageCaches_.find(message);
    if (it == messageCaches_.end()) return std::nullopt;
    // Copied while the lock is held, so a later store cannot change what the caller got.
    return it->second;
  }

  RegexMatcher GetRegexMatcher(const std::string& pattern) const override {
    std::shared_lock lock(mu_);
    auto it = regexMatchers_.find(pattern);
    return it != regexMatchers_.end() ? it->second : nullptr;
  }

  void PutRegexMatcher(const std::string& pattern, RegexMatcher matcher) override {
    std::unique_lock lock(mu_);
    regexMatchers_[pattern] = std::move(matcher);
  }

  // Keeps only the address and does not extend the message's life, so an entry is meaningful only
  // while that message exists.
  void SetMessageCache(const google::protobuf::Message* message, std::any value) override {
    std::unique_lock lock(mu_);
    messageCaches_[message] = std::move(value);
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, RegexMatcher> regexMatchers_;
  // Keyed by the message's address: the very same message object, not equal content.
  std::unordered_map<const google::protobuf::Message*, std::any> messageCaches_;
};

}  // namespace

cx_common::Result<RegexMatcher> CompileRegex(std::string_view pattern) {
  RE2::Options options;
  // The failure comes back as an error value; RE2 must not also write to stderr.
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok())
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           "invalid regular expression \"" + std::string(pattern) + "\": " + re->error());
  return RegexMatcher(std::move(re));
}

RuleCachePtr NewRuleCache() { return std::make_shared<ruleCache>(); }

cx_common::Result<RegexMatcher> GetOrCompileRegexMatcher(RuleCache& cache, const std::string& pattern) {
  // Compiling on a miss happens outside the cache's lock, so a slow pattern does not hold up other
  // lookups.
  if (RegexMatcher hit = cache.GetRegexMatcher(pattern)) return hit;
  cx_common::Result<RegexMatcher> compiled = CompileRegex(pattern);
  // A failed pattern leaves no entry, so asking for it again compiles it again and returns the
  // error anew.
  if (compiled.has_value()) cache.PutRegexMatcher(pattern, *compiled);
  return compiled;
}

const StringMap& GetServiceRuleRequest::GetMetadata() const {
  // Static because the caller gets a reference, which must stay valid after the call.
  static const StringMap none;
  return none;
}

cx_common::Status Validate(const GetServiceRuleRequest* request, Version version) {
  return ValidateLookup("GetServiceRuleRequest", request, version);
}

}  // namespace vestrel::model

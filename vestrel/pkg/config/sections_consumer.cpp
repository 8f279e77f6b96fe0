// The consumer branch: local cache, routing, load balancing, circuit breaking, health checking,
// subscription and the per-service entries.
#include <string>

#include "vestrel/pkg/config/section_util.h"
#include "vestrel/pkg/config/sections.h"

namespace vestrel::config {
using namespace detail;
using cx_common::Status;

namespace {

// Overlays the input for one optional section. An absent key returns current untouched, so a null
// section stays null and SetDefault can still tell that nobody configured it. A present key parses
// into the existing object, or into a new one when there is none, and fields already set there
// survive unless the input names them.
template <typename Section>
std::shared_ptr<Section> ReadSection(const YamlReader& in, std::string_view key, std::shared_ptr<Section> current) {
  if (!in.Has(key)) return current;
  if (!current) {
    current = Made<Section, std::shared_ptr>();
  }
  current->FromYaml(in.Sub(key));
  return current;
}

}  // namespace

// ---- local cache ----

void LocalCacheConfigImpl::SetDefault() {
  // Unset optionals are filled and configured values are left alone, so a configured expiry of
  // zero stays zero here and is left for Verify to judge.
  if (!serviceExpireTime_) serviceExpireTime_ = DefaultServiceExpireTime;
  if (!serviceRefreshInterval_) serviceRefreshInterval_ = DefaultServiceRefreshIntervalDuration;
  if (persistDir_.empty()) persistDir_ = "$HOME/vestrel/backup";
  if (type_.empty()) type_ = "inmemory";
  // The retry counts are plain integers with 0 standing for unset, so a configured 0 is replaced
  // by the default as well.
  if (persistMaxWriteRetry_ == 0) persistMaxWriteRetry_ = DefaultPersistMaxWriteRetry;
  if (persistMaxReadRetry_ == 0) persistMaxReadRetry_ = DefaultPersistMaxReadRetry;
  if (!persistRetryInterval_) persistRetryInterval_ = DefaultPersistRetryInterval;
  if (!persistAvailableInterval_) persistAvailableInterval_ = DefaultPersistAvailableInterval;
  if (!startUseFileCache_) startUseFileCache_ = DefaultUseFileCacheFlag;
  if (!pushEmptyProtection_) pushEmptyProtection_ = false;
  plugin_.SetDefault(kTypeLocalRegistry);
}

// Collects the expiry error and the plugin errors together, so one run reports both. The
// comparison is strict: an expiry equal to the minimum passes.
Status LocalCacheConfigImpl::Verify() const {
  model::CollectedError errs;
  if (GetServiceExpireTime() < DefaultMinServiceExpireTime) {
    errs.Append(Invalid("consumer.localCache.serviceExpireTime " + D(GetServiceExpireTime()) +
                        " is less than the minimal allowed duration " + D(DefaultMinServiceExpireTime)));
  }
  errs.Append(plugin_.Verify());
  return errs.ToStatus();
}

// The key names must stay the same as those in FromYaml, otherwise written output can't be read
// back into the same fields.
YamlNode LocalCacheConfigImpl::ToYaml() const {
  auto n = YamlNode::Map();
  n.Add("serviceExpireTime", Opt(serviceExpireTime_));
  n.Add("serviceRefreshInterval", Opt(serviceRefreshInterval_));
  n.Add("persistDir", YamlNode::Text(persistDir_));
  n.Add("enablePersistence", Opt(enablePersistence_));
  n.Add("type", YamlNode::Text(type_));
  n.Add("persistMaxWriteRetry", YamlNode::Int(persistMaxWriteRetry_));
  n.Add("persistMaxReadRetry", YamlNode::Int(persistMaxReadRetry_));
  n.Add("persistRetryInterval", Opt(persistRetryInterval_));
  n.Add("persistAvailableInterval", Opt(persistAvailableInterval_));
  n.Add("startUseFileCache", Opt(startUseFileCache_));
  n.Add("pushEmptyProtection", Opt(pushEmptyProtection_));
  n.Add("plugin", plugin_.ToYaml());
  return n;
}

void LocalCacheConfigImpl::FromYaml(const YamlReader& in) {
  in.Duration("serviceExpireTime", serviceExpireTime_);
  in.Duration("serviceRefreshInterval", serviceRefreshInterval_);
  in.Text("persistDir", persistDir_);
  in.Bool("enablePersistence", enablePersistence_);
  in.Text("type", type_);
  in.Int("persistMaxWriteRetry", persistMaxWriteRetry_);
  in.Int("persistMaxReadRetry", persistMaxReadRetry_);
  in.Duration("persistRetryInterval", persistRetryInterval_);
  in.Duration("persistAvailableInterval", persistAvailableInterval_);
  in.Bool("startUseFileCache", startUseFileCache_);
  in.Bool("pushEmptyProtection", pushEmptyProtection_);
  plugin_.FromYaml(in.Sub("plugin"));
}

// ---- service router ----

void ServiceRouterConfigImpl::SetDefault(std::string_view envSwitch) {
  // An empty chain counts as unset, so a configured empty list also ends up with these two
  // routers.
  if (chain_.empty()) chain_ = {"ruleBasedRouter", "nearbyBasedRouter"};
  if (!percentOfMinInstances_) percentOfMinInstances_ = 0;
  if (!enableRecoverAll_) enableRecoverAll_ = true;
  // A configured value wins over envSwitch. The match is exact and case-sensitive: "TRUE" gives
  // true, while "true" or "1" gives false.
  if (!disableRouteSourceContinue_) disableRouteSourceContinue_ = envSwitch == "TRUE";
  plugin_.SetDefault(kTypeServiceRouter);
}

Status ServiceRouterConfigImpl::Verify() const {
  model::CollectedError errs;
  double p = GetPercentOfMinInstances();
  // The range test is negated as a whole so that NaN is rejected too: comparisons with NaN are
  // false, and the separate tests p < 0.0 and p >= 1.0 would both let it through. 0.0 passes and
  // 1.0 fails.
  if (!(p >= 0.0 && p < 1.0)) {
    errs.Append(Invalid("consumer.servicerouter.percentOfMinInstances must be in range [0.0, 1.0)"));
  }
  errs.Append(plugin_.Verify());
  return errs.ToStatus();
}

// Starts from the configured chain and adds routers that are wanted whatever the chain says. With
// the default chain the result holds ruleBasedRouter, nearbyBasedRouter, filterOnlyRouter,
// dstMetaRouter, setDivisionRouter and the names from DefaultVestrelServicesRouterChain.
PluginNames ServiceRouterConfigImpl::GetPluginNames() const {
  PluginNames names(chain_.begin(), chain_.end());
  names.insert("filterOnlyRouter");
  for (const auto& r : DefaultVestrelServicesRouterChain()) names.insert(r);
  names.insert("dstMetaRouter");
  names.insert("setDivisionRouter");
  return names;
}

// The cast gives null when the plugin section is missing or has another type, so callers must
// check the result. The pointer is borrowed and must not be deleted.
NearbyConfig* ServiceRouterConfigImpl::GetNearbyConfig() const {
  return dynamic_cast<NearbyConfig*>(plugin_.Get("nearbyBasedRouter").get());
}

YamlNode ServiceRouterConfigImpl::ToYaml() const {
  auto n = YamlNode::Map();
  n.Add("chain", YamlNode::TextList(chain_));
  n.Add("plugin", plugin_.ToYaml());
  // An unset percentage is written as null rather than 0, which keeps "not configured" distinct
  // from a configured zero.
  n.Add("percentOfMinInstances", percentOfMinInstances_ ? YamlNode::Float(*percentOfMinInstances_) : YamlNode::Null());
  n.Add("disableRouteSourceContinue", Opt(disableRouteSourceContinue_));
  n.Add("enableRecoverAll", Opt(enableRecoverAll_));
  return n;
}

void ServiceRouterConfigImpl::FromYaml(const YamlReader& in) {
  in.TextList("chain", chain_);
  plugin_.FromYaml(in.Sub("plugin"));
  in.Float("percentOfMinInstances", percentOfMinInstances_);
  in.Bool("disableRouteSourceContinue", disableRouteSourceContinue_);
  in.Bool("enableRecoverAll", enableRecoverAll_);
}

// ---- load balancer ----

void LoadBalancerConfigImpl::SetDefault() {
  if (type_.empty()) type_ = "weightedRandom";
  plugin_.SetDefault(kTypeLoadBalancer);
}

// The configured type is not enough on its own: the default server services map to balancers that
// may differ from type_, so those names are added too.
PluginNames LoadBalancerConfigImpl::GetPluginNames() const {
  PluginNames names = {type_};
  for (const auto& [cluster, lb] : DefaultServerServiceToLoadBalancer()) names.insert(lb);
  return names;
}

YamlNode LoadBalancerConfigImpl::ToYaml() const {
  auto n = YamlNode::Map();
  n.Add("type", YamlNode::Text(type_));
  n.Add("plugin", plugin_.ToYaml());
  return n;
}

void LoadBalancerConfigImpl::FromYaml(const YamlReader& in) {
  in.Text("type", type_);
  plugin_.FromYaml(in.Sub("plugin"));
}

// ---- circuit breaker ----

void CircuitBreakerConfigImpl::SetDefault() {
  if (!checkPeriod_) checkPeriod_ = DefaultCircuitBreakerCheckPeriod;
  if (chain_.empty()) chain_ = {"errorCount", "errorRate", "errorCheck"};
  if (!enable_) enable_ = true;
  if (!sleepWindow_) sleepWindow_ = DefaultSleepWindow;
  // Must come after the sleepWindow_ default, or an unset value would be copied. With only
  // sleepWindow configured, say as 40s, the maximum also becomes 40s.
  if (!maxSleepWindow_) maxSleepWindow_ = sleepWindow_;
  // Replaces 0 and negative factors as well as an unset one; a configured 1 is kept.
  if (expansionFactor_ < 1) expansionFactor_ = DefaultExpansionFactor;
  // Only 0 means unset here. A negative count passes through unchanged and is rejected by Verify.
  if (requestCountAfterHalfOpen_ == 0) requestCountAfterHalfOpen_ = DefaultRequestCountAfterHalfOpen;
  // Eight successes out of fewer than ten requests could never close the breaker.
  if (successCountAfterHalfOpen_ == 0 && requestCountAfterHalfOpen_ >= DefaultRequestCountAfterHalfOpen) {
    // With a configured request count below its default, an unset success count stays 0 and Verify
    // reports it as out of range. Whoever lowers requestCountAfterHalfOpen therefore has to give
    // successCountAfterHalfOpen as well.
    successCountAfterHalfOpen_ = DefaultSuccessCountAfterHalfOpen;
  }
  if (!recoverWindow_) recoverWindow_ = DefaultRecoverWindow;
  if (recoverNumBuckets_ == 0) recoverNumBuckets_ = DefaultRecoverNumBuckets;
  plugin_.SetDefault(kTypeCircuitBreaker);
}

// Meant to run after SetDefault: unset durations are skipped, but a count still at 0 is an error.
// All problems are gathered before returning.
Status CircuitBreakerConfigImpl::Verify() const {
  model::CollectedError errs;
  // The duration checks reject values strictly below the minimum, so a value equal to it passes.
  if (checkPeriod_ && *checkPeriod_ < MinCircuitBreakerCheckPeriod) {
    errs.Append(Invalid("consumer.circuitbreaker.checkPeriod should greater than " + D(MinCircuitBreakerCheckPeriod)));
  }
  if (sleepWindow_ && *sleepWindow_ < MinSleepWindow) {
    errs.Append(Invalid("consumer.circuitbreaker.sleepWindow must be greater than " + D(MinSleepWindow)));
  }
  if (maxSleepWindow_ && *maxSleepWindow_ < MinSleepWindow) {
    errs.Append(Invalid("consumer.circuitbreaker.maxSleepWindow must be greater than " + D(MinSleepWindow)));
  }
  if (requestCountAfterHalfOpen_ <= 0) {
    errs.Append(Invalid("consumer.circuitbreaker.requestCountAfterHalfOpen must be greater than 0"));
  }
  // The upper bound depends on the other field: with 10 requests, 1 to 10 successes are valid,
  // while 0 and 11 are errors.
  if (successCountAfterHalfOpen_ <= 0 || successCountAfterHalfOpen_ > requestCountAfterHalfOpen_) {
    errs.Append(Invalid(
        "consumer.circuitbreaker.successCountAfterHalfOpen must be in (0: consumer.circuitbreaker.requestCountAfterHalfOpen]"));
  }
  if (recoverWindow_ && *recoverWindow_ < MinRecoverWindow) {
    errs.Append(Invalid("consumer.circuitbreaker.recoverWindow must be greater than " + D(MinRecoverWindow)));
  }
  if (recoverNumBuckets_ < MinRecoverNumBuckets) {
    errs.Append(Invalid("consumer.circuitbreaker.recoverNumBuckets must be greater than " +
                        std::to_string(MinRecoverNumBuckets)));
  }
  errs.Append(plugin_.Verify());
  return errs.ToStatus();
}

// Null when the errorCount plugin section is missing or is not an ErrorCountConfig; the pointer is
// borrowed from the plugin section.
ErrorCountConfig* CircuitBreakerConfigImpl::GetErrorCountConfig() const {
  return dynamic_cast<ErrorCountConfig*>(plugin_.Get("errorCount").get());
}

ErrorRateConfig* CircuitBreakerConfigImpl::GetErrorRateConfig() const {
  return dynamic_cast<ErrorRateConfig*>(plugin_.Get("errorRate").get());
}

YamlNode CircuitBreakerConfigImpl::ToYaml() const {
  auto n = YamlNode::Map();
  n.Add("enable", Opt(enable_));
  n.Add("checkPeriod", Opt(checkPeriod_));
  n.Add("chain", YamlNode::TextList(chain_));
  n.Add("sleepWindow", Opt(sleepWindow_));
  n.Add("maxSleepWindow", Opt(maxSleepWindow_));
  n.Add("expansionFactor", YamlNode::Int(expansionFactor_));
  n.Add("requestCountAfterHalfOpen", YamlNode::Int(requestCountAfterHalfOpen_));
  n.Add("successCountAfterHalfOpen", YamlNode::Int(successCountAfterHalfOpen_));
  n.Add("recoverWindow", Opt(recoverWindow_));
  n.Add("recoverNumBuckets", YamlNode::Int(recoverNumBuckets_));
  n.Add("plugin", plugin_.ToYaml());
  return n;
}

void CircuitBreakerConfigImpl::FromYaml(const YamlReader& in) {
  in.Bool("enable", enable_);
  in.Duration("checkPeriod", checkPeriod_);
  in.TextList("chain", chain_);
  in.Duration("sleepWindow", sleepWindow_);
  in.Duration("maxSleepWindow", maxSleepWindow_);
  in.Int("expansionFactor", expansionFactor_);
  in.Int("requestCountAfterHalfOpen", requestCountAfterHalfOpen_);
  in.Int("successCountAfterHalfOpen", successCountAfterHalfOpen_);
  in.Duration("recoverWindow", recoverWindow_);
  in.Int("recoverNumBuckets", recoverNumBuckets_);
  plugin_.FromYaml(in.Sub("plugin"));
}

// ---- health check ----

void OutlierDetectionConfigImpl::SetEnable(bool v) {
  enable_ = v;
  if (v) {
    when_ = "on-recover";
    concurrency_ = DefaultOutlierDetectConcurrency;
  } else {
    when_ = "never";
  }
}

void OutlierDetectionConfigImpl::SetDefault() {
  if (!interval_) {
    if (checkPeriod_) {
      // checkPeriod is an alternative key for interval. Its value moves over and the field is
      // cleared, so ToYaml shows the period once: checkPeriod 30s with no interval becomes
      // interval 30s. If both are given, interval wins and checkPeriod_ stays as it was.
      interval_ = checkPeriod_;
      checkPeriod_.reset();
    } else {
      interval_ = DefaultOutlierDetectPeriod;
    }
  }
  // Has to be settled before concurrency_, which is derived from it. A configured when takes
  // precedence over enable: enable true with when "never" stays "never" and gets concurrency 0.
  if (!when_) when_ = enable_.value_or(false) ? "on-recover" : "never";
  if (!concurrency_) {
    // An unknown when value falls through to 0 with "never"; Verify then rejects the value itself.
    if (*when_ == "always") concurrency_ = DefaultOutlierDetectConcurrencyAlways;
    else if (*when_ == "on-recover") concurrency_ = DefaultOutlierDetectConcurrency;
    else concurrency_ = 0;
  }
  plugin_.SetDefault(kTypeOutlierDetector);
}

// Returns at the first problem instead of collecting them. The order matters, since when_ and
// concurrency_ are tested for presence before they are dereferenced.
Status OutlierDetectionConfigImpl::Verify() const {
  if (interval_ && *interval_ < MinOutlierDetectPeriod) {
    return Failed("consumer.healthCheck.interval should greater than " + D(MinOutlierDetectPeriod));
  }
  if (!when_) return Failed("consumer.healthCheck.when must not be nil");
  if (*when_ != "on-recover" && *when_ != "always" && *when_ != "never") {
    return Failed("consumer.healthCheck.when must be on-recover, always or never");
  }
  if (*when_ != "never" && chain_.empty()) return Failed("consumer.healthCheck.chain can not be empty when enabled");
  if (!concurrency_) return Failed("consumer.healthCheck.concurrency must not be nil");
  // Concurrency 0 is valid for "never", which is what SetDefault assigns in that case.
  if (*when_ != "never" && *concurrency_ <= 0) {
    return Failed("consumer.healthCheck.concurrency must greater than 0 when enable healthCheck");
  }
  return plugin_.Verify();
}

YamlNode OutlierDetectionConfigImpl::ToYaml() const {
  auto n = YamlNode::Map();
  // enable and checkPeriod are left out when unset, unlike the keys below, which are written in
  // any case. After SetDefault has moved checkPeriod into interval, the output no longer mentions
  // it.
  if (enable_) n.Add("enable", YamlNode::Bool(*enable_));
  if (checkPeriod_) n.Add("checkPeriod", YamlNode::Duration(*checkPeriod_));
  n.Add("interval", Opt(interval_));
  n.Add("chain", YamlNode::TextList(chain_));
  n.Add("plugin", plugin_.ToYaml());
  n.Add("when", when_ ? YamlNode::Text(*when_) : YamlNode::Null());
  n.Add("concurrency", concurrency_ ? YamlNode::Int(*concurrency_) : YamlNode::Null());
  return n;
}

void OutlierDetectionConfigImpl::FromYaml(const YamlReader& in) {
  in.Bool("enable", enable_);
  in.Duration("checkPeriod", checkPeriod_);
  in.Duration("interval", interval_);
  in.TextList("chain", chain_);
  plugin_.FromYaml(in.Sub("plugin"));
  // when_ must stay unset if the key is absent, because SetDefault then derives it from enable_.
  // Assigning without this check would store an empty string, which counts as set and fails
  // Verify.
  if (in.Has("when")) {
    std::string when;
    in.Text("when", when);
    when_ = when;
  }
  in.Int("concurrency", concurrency_);
}

// ---- subscribe ----

void SubscribeImpl::SetDefault() {
  if (type_.empty()) type_ = "subscribeLocalChannel";
  plugin_.SetDefault(kTypeSubScribe);
}

YamlNode SubscribeImpl::ToYaml() const {
  auto n = YamlNode::Map();
  n.Add("type", YamlNode::Text(type_));
  n.Add("plugin", plugin_.ToYaml());
  return n;
}

void SubscribeImpl::FromYaml(const YamlReader& in) {
  in.Text("type", type_);
  plugin_.FromYaml(in.Sub("plugin"));
}

// ---- service-specific entry ----

void ServiceSpecific::Init() {
  serviceRouter_ = Made<ServiceRouterConfigImpl, std::shared_ptr>();
  circuitBreaker_ = Made<CircuitBreakerConfigImpl, std::shared_ptr>();
  healthCheck_ = Made<OutlierDetectionConfigImpl, std::shared_ptr>();
}

// Fills the sections that exist and creates none. Linking a missing section to the consumer's is
// done in ConsumerConfigImpl::SetDefault, which handles the entry's sections directly instead of
// calling this method.
void ServiceSpecific::SetDefault() {
  if (circuitBreaker_) circuitBreaker_->SetDefault();
  if (serviceRouter_) serviceRouter_->SetDefault();
  if (healthCheck_) healthCheck_->SetDefault();
}

Status ServiceSpecific::Verify() const {
  // A Status tests true on success, so the chain stops at the first failing section. A null
  // section is itself an error, which is why missing sections must be linked before an entry is
  // verified.
  Status s = serviceRouter_ ? serviceRouter_->Verify() : Nil("ServiceRouterConfig");
  if (s) s = circuitBreaker_ ? circuitBreaker_->Verify() : Nil("CircuitBreakerConfig");
  if (s) s = healthCheck_ ? healthCheck_->Verify() : Nil("HealthCheckConfig");
  // Puts the entry's namespace and service in front, since the section messages name only
  // consumer-level keys and would not show which entry is at fault.
  if (!s) return Failed("config of " + namespace_ + ":" + service_ + " error: " + s.error().Text());
  return cx_common::Ok();
}

YamlNode ServiceSpecific::ToYaml() const {
  auto n = YamlNode::Map();
  n.Add("namespace", YamlNode::Text(namespace_));
  n.Add("service", YamlNode::Text(service_));
  n.Add("serviceRouter", SectionNode(serviceRouter_));
  n.Add("circuitBreaker", SectionNode(circuitBreaker_));
  n.Add("healthCheck", SectionNode(healthCheck_));
  return n;
}

void ServiceSpecific::FromYaml(const YamlReader& in) {
  in.Text("namespace", namespace_);
  in.Text("service", service_);
  // A section absent from the input keeps its current value; for a freshly read entry that is
  // null, the mark for inheriting the consumer's section.
  serviceRouter_ = ReadSection(in, "serviceRouter", serviceRouter_);
  circuitBreaker_ = ReadSection(in, "circuitBreaker", circuitBreaker_);
  healthCheck_ = ReadSection(in, "healthCheck", healthCheck_);
}

// ---- consumer ----

void ConsumerConfigImpl::Init() {
  circuitBreaker_ = Made<CircuitBreakerConfigImpl, std::shared_ptr>();
  localCache_ = Made<LocalCacheConfigImpl>();
  serviceRouter_ = Made<ServiceRouterConfigImpl, std::shared_ptr>();
  loadbalancer_ = Made<LoadBalancerConfigImpl>();
  outlierDetection_ = Made<OutlierDetectionConfigImpl, std::shared_ptr>();
  subscribe_ = Made<SubscribeImpl>();
  // healthCheck_ starts out null on purpose, while outlierDetection_ gets an object. SetDefault
  // uses the null to decide whether the older section should take its place.
  healthCheck_.reset();
  servicesSpecific_.clear();
  // The index holds raw pointers into servicesSpecific_, so it has to go when the entries are
  // cleared. Without it GetServiceSpecific scans the list.
  serviceSpecificMap_.reset();
}

void ConsumerConfigImpl::SetDefault() {
  if (localCache_) localCache_->SetDefault();
  if (loadbalancer_) loadbalancer_->SetDefault();
  if (serviceRouter_) serviceRouter_->SetDefault();
  if (circuitBreaker_) circuitBreaker_->SetDefault();
  // Three outcomes: a configured healthCheck_ is kept; otherwise outlierDetection_ is moved in and
  // its old slot left null; if both are null a new section is made. From here on healthCheck_ is
  // non-null, which the call below relies on.
  if (!healthCheck_) {
    healthCheck_ = std::move(outlierDetection_);
    outlierDetection_.reset();
    if (!healthCheck_) {
      healthCheck_ = Made<OutlierDetectionConfigImpl, std::shared_ptr>();
    }
  }
  healthCheck_->SetDefault();
  if (subscribe_) subscribe_->SetDefault();
  // Runs after the consumer's own sections are settled. healthCheck_ may have been filled just
  // above, and linking entries earlier would hand them a null pointer.
  for (const auto& entry : servicesSpecific_) {
    // An entry without a section of its own reads the consumer's: the same object, so that later
    // changes to the consumer's section show through.
    if (entry->serviceRouter_) entry->serviceRouter_->SetDefault();
    else entry->serviceRouter_ = serviceRouter_;
    // Sharing works in both directions: changing a linked section through the entry also changes
    // the consumer's and that of other entries linked to it. Calling SetDefault again on a shared
    // section is harmless, as it fills only what is still unset.
    if (entry->circuitBreaker_) entry->circuitBreaker_->SetDefault();
    else entry->circuitBreaker_ = circuitBreaker_;
    if (entry->healthCheck_) entry->healthCheck_->SetDefault();
    else entry->healthCheck_ = healthCheck_;
  }
}

// Not const, because besides checking it builds the index that GetServiceSpecific uses. A fault in
// a section shared with entries is appended once for the consumer and again for each linked entry,
// with the entry's name in front.
Status ConsumerConfigImpl::Verify() {
  model::CollectedError errs;
  errs.Append(localCache_ ? localCache_->Verify() : Nil("LocalCacheConfig"));
  errs.Append(serviceRouter_ ? serviceRouter_->Verify() : Nil("ServiceRouterConfig"));
  errs.Append(loadbalancer_ ? loadbalancer_->Verify() : Nil("LoadbalancerConfig"));
  errs.Append(circuitBreaker_ ? circuitBreaker_->Verify() : Nil("CircuitBreakerConfig"));
  errs.Append(healthCheck_ ? healthCheck_->Verify() : Nil("HealthCheckConfig"));
  // Replaces any earlier index with an empty one. Keeping the old content would make a second
  // Verify report every entry as repeated.
  serviceSpecificMap_.emplace();
  serviceSpecificMap_->reserve(servicesSpecific_.size());
  for (const auto& entry : servicesSpecific_) {
    ServiceKey key{entry->GetNamespace(), entry->GetService()};
    // The first entry for a namespace and service wins. A second one with the same pair adds a
    // "repeated" error, stays out of the index and has its own sections left unchecked.
    if (serviceSpecificMap_->contains(key)) {
      errs.Append(Invalid("config of " + key.Namespace + ":" + key.Service + " repeated"));
      continue;
    }
    // The index borrows the entry; servicesSpecific_ keeps it alive.
    serviceSpecificMap_->emplace(key, entry.get());
    errs.Append(entry->Verify());
  }
  return errs.ToStatus();
}

// Once Verify has run, the index alone answers, so an entry added later is not found until Verify
// runs again. Before that a linear scan returns the first match, which agrees with the index on
// duplicates. Null means there is no such entry.
ServiceSpecific* ConsumerConfigImpl::GetServiceSpecific(const std::string& ns, const std::string& service) const {
  if (serviceSpecificMap_) {
    auto it = serviceSpecificMap_->find(ServiceKey{ns, service});
    return it == serviceSpecificMap_->end() ? nullptr : it->second;
  }
  for (const auto& entry : servicesSpecific_) {
    if (entry->GetNamespace() == ns && entry->GetService() == service) return entry.get();
  }
  return nullptr;
}

// Gives borrowed pointers in input order, read from the list and not the index, so repeated
// entries are included.
std::vector<ServiceSpecific*> ConsumerConfigImpl::GetAllServiceSpecific() const {
  std::vector<ServiceSpecific*> out;
  for (const auto& entry : servicesSpecific_) out.push_back(entry.get());
  return out;
}

PluginNames ConsumerConfigImpl::GetPluginNames() const {
  PluginNames names;
  if (localCache_) names.merge(localCache_->GetPluginNames());
  if (serviceRouter_) names.merge(serviceRouter_->GetPluginNames());
  if (loadbalancer_) names.merge(loadbalancer_->GetPluginNames());
  if (circuitBreaker_) names.merge(circuitBreaker_->GetPluginNames());
  if (outlierDetection_) names.merge(outlierDetection_->GetPluginNames());
  return names;
}

YamlNode ConsumerConfigImpl::ToYaml() const {
  auto n = YamlNode::Map();
  n.Add("localCache", SectionNode(localCache_));
  n.Add("serviceRouter", SectionNode(serviceRouter_));
  n.Add("loadbalancer", SectionNode(loadbalancer_));
  n.Add("circuitBreaker", SectionNode(circuitBreaker_));
  // Written only while the older section is still held: before SetDefault has moved it, or when
  // the input gave both sections.
  if (outlierDetection_) n.Add("outlierDetection", outlierDetection_->ToYaml());
  n.Add("healthCheck", SectionNode(healthCheck_));
  n.Add("subscribe", SectionNode(subscribe_));
  auto list = YamlNode::List();
  for (const auto& entry : servicesSpecific_) list.Push(entry->ToYaml());
  n.Add("servicesSpecific", std::move(list));
  return n;
}

void ConsumerConfigImpl::FromYaml(const YamlReader& in) {
  if (localCache_) localCache_->FromYaml(in.Sub("localCache"));
  serviceRouter_ = ReadSection(in, "serviceRouter", serviceRouter_);
  if (loadbalancer_) loadbalancer_->FromYaml(in.Sub("loadbalancer"));
  circuitBreaker_ = ReadSection(in, "circuitBreaker", circuitBreaker_);
  outlierDetection_ = ReadSection(in, "outlierDetection", outlierDetection_);
  // Without this key healthCheck_ stays null, and SetDefault later moves the older section into
  // its place.
  healthCheck_ = ReadSection(in, "healthCheck", healthCheck_);
  // The older section that Init made is only a place for input under the older name: input that
  // names the section by its current name alone has none, and its YAML form shows none.
  if (in.Has("healthCheck") && !in.Has("outlierDetection")) outlierDetection_.reset();
  if (subscribe_) subscribe_->FromYaml(in.Sub("subscribe"));
  auto list = in.Raw("servicesSpecific");
  // A missing or null list simply means no entries. Any other non-list value is reported, and the
  // sections read above stay applied.
  if (list && !list->IsNull()) {
    if (!list->IsList()) {
      in.Fail("servicesSpecific", "is not a list");
      return;
    }
    for (size_t i = 0; i < list->AsList().size(); ++i) {
      const auto& item = list->AsList()[i];
      if (!item || !item->IsMap()) {
        // A bad item is reported with its zero-based position, so the second one shows as
        // servicesSpecific[1], and reading goes on with the next.
        in.Fail("servicesSpecific[" + std::to_string(i) + "]", "is not a map");
        continue;
      }
      // Init is not called on the entry, because it would create all three sections and SetDefault
      // would then have nothing to link to the consumer's.
      auto entry = std::make_shared<ServiceSpecific>();
      entry->FromYaml(in.Item("servicesSpecific", i));
      // Appends to what is already there, so reading a second input adds entries instead of
      // replacing them; Verify reports any pair that then occurs twice.
      servicesSpecific_.push_back(std::move(entry));
    }
  }
}

}  // namespace vestrel::config

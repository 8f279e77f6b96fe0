// The sections of the registry client's configuration tree, each a record with the getters and
// setters of its keys and the three life-cycle steps: Init creates the sub-sections and plugin
// containers, SetDefault fills what is still unset, Verify checks the values and reports every
// failure it collects in check order.
//
// Settings that must tell "unset" from an explicit zero are std::optional: SetDefault leaves a
// set value alone, so an explicit 0 survives it (and fails Verify where a rule forbids it). Time
// spans are nanoseconds and appear as duration texts in the YAML form and in messages. Getters of
// optional settings are read only on a defaulted tree; they answer the zero value before that.
//
// A tree is built, defaulted and verified by one thread before the client starts, and only read
// afterwards; nothing here is locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/config/builtin.h"
#include "vestrel/pkg/config/plugin_configs.h"
#include "vestrel/pkg/config/plugin_records.h"
#include "vestrel/pkg/model/error.h"

namespace vestrel::config {

using Duration = std::chrono::nanoseconds;
using OptDuration = std::optional<Duration>;
using PluginNames = std::set<std::string>;

using namespace std::chrono_literals;

inline constexpr Duration DefaultServerServiceRefreshInterval = 10min;
inline constexpr Duration DefaultAPIInvokeTimeout = 1s;
inline constexpr Duration DefaultReportClientIntervalDuration = 10min;
inline constexpr int DefaultAPIMaxRetryTimes = 1;
inline constexpr Duration DefaultAPIRetryInterval = 1s;
inline constexpr Duration DefaultServiceExpireTime = 24h;
inline constexpr Duration DefaultMinServiceExpireTime = 5s;
inline constexpr Duration DefaultServiceRefreshIntervalDuration = 2s;
inline constexpr int DefaultPersistMaxWriteRetry = 5;
inline constexpr int DefaultPersistMaxReadRetry = 1;
inline constexpr Duration DefaultPersistRetryInterval = 1s;
inline constexpr Duration DefaultPersistAvailableInterval = 60s;
inline constexpr bool DefaultUseFileCacheFlag = true;
inline constexpr Duration DefaultServerConnectTimeout = 500ms;
inline constexpr Duration DefaultServerMessageTimeout = 1500ms;
inline constexpr Duration DefaultServerWatchTimeout = 60s;
inline constexpr Duration DefaultServerConnectionIdleTimeout = 5s;
// The older client version keeps idle connections a shorter while.
inline constexpr Duration OlderServerConnectionIdleTimeout = 3s;
inline constexpr Duration DefaultMinTimingInterval = 100ms;
inline constexpr int32_t DefaultRequestQueueSize = 1000;
inline constexpr Duration DefaultServerSwitchInterval = 10min;
inline constexpr Duration DefaultReConnectInterval = 500ms;
inline constexpr Duration DefaultCircuitBreakerCheckPeriod = 30s;
inline constexpr Duration MinCircuitBreakerCheckPeriod = 1s;
inline constexpr Duration DefaultSleepWindow = 30s;
inline constexpr Duration MinSleepWindow = 1s;
inline constexpr int DefaultExpansionFactor = 2;
inline constexpr int DefaultRequestCountAfterHalfOpen = 10;
inline constexpr int DefaultSuccessCountAfterHalfOpen = 8;
inline constexpr Duration DefaultRecoverWindow = 60s;
inline constexpr Duration MinRecoverWindow = 10s;
inline constexpr int DefaultRecoverNumBuckets = 10;
inline constexpr int MinRecoverNumBuckets = 1;
inline constexpr Duration DefaultOutlierDetectPeriod = 10s;
inline constexpr Duration MinOutlierDetectPeriod = 1s;
inline constexpr int DefaultOutlierDetectConcurrency = 1;
inline constexpr int DefaultOutlierDetectConcurrencyAlways = 10;
inline constexpr int MaxRateLimitWindowSize = 20000;
inline constexpr Duration DefaultRateLimitPurgeInterval = 60s;
inline constexpr Duration DefaultRateLimitWindowExpireFactor = 10s;
inline constexpr bool DefaultRateLimitEnable = true;
inline constexpr bool DefaultDegradeWithTotalToken = false;

enum RunMode : int { ModeNoAgent = 0, ModeWithAgent = 1 };

// The "plugin" container of a section of one plugin type, and its two accessors.
template <PluginType Type>
class PluginSection {
 public:
  // The record of a plugin, or null.
  std::shared_ptr<PluginConfig> GetPluginConfig(std::string_view name) const { return plugin_.Get(name); }
  // Stores a record of the kind registered for the plugin after its defaults and check.
  cx_common::Status SetPluginConfig(const std::string& name, std::shared_ptr<PluginConfig> record) {
    return plugin_.SetPluginConfig(Type, name, std::move(record));
  }

 protected:
  PluginConfigs plugin_;
};

// ---- global ---------------------------------------------------------------

// One registry system service.
class ServerClusterConfigImpl {
 public:
  ServerClusterConfigImpl() = default;
  ServerClusterConfigImpl(std::string ns, std::string service) : namespace_(std::move(ns)), service_(std::move(service)) {}

  const std::string& GetNamespace() const { return namespace_; }
  void SetNamespace(std::string v) { namespace_ = std::move(v); }
  const std::string& GetService() const { return service_; }
  void SetService(std::string v) { service_ = std::move(v); }
  Duration GetRefreshInterval() const { return refreshInterval_.value_or(Duration{}); }
  void SetRefreshInterval(Duration v) { refreshInterval_ = v; }

  void SetDefault();
  cx_common::Status Verify() const;
  YamlNode ToYaml() const;
  void FromYaml(const YamlReader& in);

 private:
  std::string namespace_;
  std::string service_;
  OptDuration refreshInterval_;
};
using ServerClusterConfig = ServerClusterConfigImpl;

class SystemConfigImpl {
 public:
  void Init();
  void SetDefault();
  cx_common::Status Verify() const;
  YamlNode ToYaml() const;
  void FromYaml(const YamlReader& in);

  const std::string& GetAPIVersion() const { return apiVersion_; }
  void SetAPIVersion(std::string v) { apiVersion_ = std::move(v); }
  int GetMode() const { return mode_; }
  void SetMode(int v) { mode_ = v; }
  ServerClusterConfigImpl* GetDiscoverCluster() const { return discoverCluster_.get(); }
  ServerClusterConfigImpl* GetHealthCheckCluster() const { return healthCheckCluster_.get(); }
  ServerClusterConfigImpl* GetMonitorCluster() const { return monitorCluster_.get(); }
  ServerClusterConfigImpl* GetDynamicWeightCluster() const { return dynamicWeightCluster_.get(); }
  // Absent unless one was given.
  ServerClusterConfigImpl* GetRateLimitCluster() const { return rateLimitCluster_.get(); }
  ServerClusterConfigImpl* GetMetricCluster() const { return metricCluster_.get(); }
  std::optional<std::string> GetVariable(const std::string& key) const;
  void SetVariable(const std::string& key, std::string value);
  void UnsetVariable(const std::string& key);

 private:
  int mode_ = ModeNoAgent;
  std::unique_ptr<ServerClusterConfigImpl> discoverCluster_, healthCheckCluster_, monitorCluster_;
  std::unique_ptr<ServerClusterConfigImpl> rateLimitCluster_, metricCluster_, dynamicWeightCluster_;
  std::optional<std::map<std::string, std::string>> variables_;
  std::string apiVersion_;
};
using SystemConfig = SystemConfigImpl;

class LocationConfigImpl {
 public:
  void SetDefault();
  cx_common::Status Verify() const;
  YamlNode ToYaml() const;
  void FromYaml(const YamlReader& in);

  const std::string& GetRegion() const { return region_; }
  void SetRegion(std::string v) { region_ = std::move(v); }
  const std::string& GetZone() const { return zone_; }
  void SetZone(std::string v) { zone_ = std::move(v); }
  const std::string& GetCampus() const { return campus_; }
  void SetCampus(std::string v) { campus_ = std::move(v); }
  bool IsEnableUpdate() const { return enableUpdate_.value_or(false); }
  void SetEnableUpdate(bool v) { enableUpdate_ = v; }

 private:
  std::string region_, zone_, campus_;
  std::optional<bool> enableUpdate_;
};
using LocationConfig = LocationConfigImpl;

class APIConfigImpl {
 public:
  void Init();
  void SetDefault();
  // Stops at the first failure. Resolves the effective bind IP from `bindIf` when `bindIP` is
  // empty: the one change a check makes to the tree.
  cx_common::Status Verify();
  YamlNode ToYaml() const;
  void FromYaml(const YamlReader& in);

  Duration GetTimeout() const { return timeout_.value_or(Duration{}); }
  void SetTimeout(Duration v) { timeout_ = v; }
  // The effective bind IP (not the `bindIP` key).
  const std::string& GetBindIP() const { return bindIPValue_; }
  void SetBindIP(std::string v) { bindIPValue_ = std::move(v); }
  const std::string& GetBindIntf() const { return bindIf_; }
  void SetBindIntf(std::string v) { bindIf_ = std::move(v); }
  Duration GetReportInterval() const { return reportInterval_.value_or(Duration{}); }
  void SetReportInterval(Duration v) { reportInterval_ = v; }
  int GetMaxRetryTimes() const { return maxRetryTimes_.value_or(0); }
  void SetMaxRetryTimes(int v) { maxRetryTimes_ = v; }
  Duration GetRetryInterval() const { return retryInterval_.value_or(Duration{}); }
  void SetRetryInterval(Duration v) { retryInterval_ = v; }
  LocationConfigImpl* GetLocation() const { return location_.get(); }

 private:
  OptDuration timeout_;
  std::string bindIf_;
  std::string bindIP_;
  std::string bindIPValue_;
  OptDuration reportInterval_;
  std::optional<int> maxRetryTimes_;
  OptDuration retryInterval_;
  std::unique_ptr<LocationConfigImpl> location_;
};
using APIConfig = APIConfigImpl;

class AuthorityConfigImpl {
 public:
  // Empties both keys; the tree's SetDefault does not call it.
  void SetDefault() {
    appId_.clear();
    appToken_.clear();
  }
  cx_common::Status Verify() const { return cx_common::Ok(); }
  YamlNode ToYaml() const;
  void FromYaml(const YamlReader& in);

  const std::string& GetAppId() const { return appId_; }
  void SetAppId(std::string v) { appId_ = std::move(v); }
  const std::string& GetAppToken() const { return appToken_; }
  void SetAppToken(std::string v) { appToken_ = std::move(v); }

 private:
  std::string appId_, appToken_;
};
using AuthorityConfig = AuthorityConfigImpl;

class ServerConnectorConfigImpl : public PluginSection<kTypeServerConnector> {
 public:
  void Init() { plugin_.Init(kTypeServerConnector); }
  void SetDefault();
  cx_common::Status Verify() const;
  YamlNode ToYaml() const;
  void FromYaml(const YamlReader& in);
  PluginNames GetPluginNames() const { return {protocol_}; }

  // The configured addresses, else the built-in servers of the join point ("default" without one).
  std::vector<std::string> GetAddresses() const;
  void SetAddresses(std::vector<std::string> v) { addresses_ = std::move(v); }
  // The configured backup addresses, else the join point's built-in backup servers; none when
  // addresses are configured without a join point.
  std::vector<std::string> GetBackupAddresses() const;
  void SetBackupAddresses(std::vector<std::string> v) { backupAddresses_ = std::move(v); }
  const std::string& GetProtocol() const { return protocol_; }
  void SetProtocol(std::string v) { protocol_ = std::move(v); }
  Duration GetConnectTimeout() const { return connectTimeout_.value_or(Duration{}); }
  void SetConnectTimeout(Duration v) { connectTimeout_ = v; }
  Duration GetMessageTimeout() const { return messageTimeout_.value_or(Duration{}); }
  void SetMessageTimeout(Duration v) { messageTimeout_ = v; }
  Duration GetWatchTimeout() const { return watchTimeout_.value_or(Duration{}); }
  void SetWatchTimeout(Duration v) { watchTimeout_ = v; }
  Duration GetConnectionIdleTimeout() const { return connectionIdleTimeout_.value_or(Duration{}); }
  void SetConnectionIdleTimeout(Duration v) { connectionIdleTimeout_ = v; }
  int32_t GetRequestQueueSize() const { return requestQueueSize_.value_or(0); }
  void SetRequestQueueSize(int32_t v) { requestQueueSize_ = v; }
  Duration GetServerSwitchInterval() const { return serverSwitchInterval_.value_or(Duration{}); }
  void SetServerSwitchInterval(Duration v) { serverSwitchInterval_ = v; }
  Duration GetReconnectInterval() const { return reconnectInterval_.value_or(Duration{}); }
  void SetReconnectInterval(Duration v) { reconnectInterval_ = v; }
  const std::string& GetApiVersion() const { return apiVersion_; }
  void SetApiVersion(std::string v) { apiVersion_ = std::move(v); }
  const std::string& GetJoinPoint() const { return joinPoint_; }
  void SetJoinPoint(std::string v) { joinPoint_ = std::move(v); }

 private:
  std::vector<std::string> addresses_, backupAddresses_;
  std::string protocol_;
  OptDuration connectTimeout_, messageTimeout_, watchTimeout_, connectionIdleTimeout_;
  std::optional<int32_t> requestQueueSize_;
  OptDuration serverSwitchInterval_, reconnectInterval_;
  std::string apiVersion_;
  std::string joinPoint_;
};
using ServerConnectorConfig = ServerConnectorConfigImpl;

class StatReporterConfigImpl : public PluginSection<kTypeStatReporter> {
 public:
  void Init() { plugin_.Init(kTypeStatReporter); }
  void SetDefault();
  cx_common::Status Verify() const { return plugin_.Verify(); }
  YamlNode ToYaml() const;
  void FromYaml(const YamlReader& in);
  PluginNames GetPluginNames() const { return PluginNames(chain_.begin(), chain_.end()); }

  bool IsEnable() const { return enable_.value_or(false); }
  void SetEnable(bool v) { enable_ = v; }
  const std::vector<std::string>& GetChain() const { return chain_; }
  void SetChain(std::vector<std::string> v) { chain_ = std::move(v); }

 private:
  std::optional<bool> enable_;
  std::vector<std::string> chain_;
};
using StatReporterConfig = StatReporterConfigImpl;

class GlobalConfigImpl {
 public:
  void Init();
  void SetDefault();
  cx_common::Status Verify();
  YamlNode ToYaml() const;
  void FromYaml(const YamlReader& in);
  PluginNames GetPluginNames() const;

  SystemConfigImpl* GetSystem() const { return system_.get(); }
  APIConfigImpl* GetAPI() const { return api_.get(); }
  ServerConnectorConfigImpl* GetServerConnector() const { return serverConnector_.get(); }
  StatReporterConfigImpl* GetStatReporter() const { return statReporter_.get(); }
  AuthorityConfigImpl* GetAuthority() const { return authority_.get(); }

 private:
  std::unique_ptr<SystemConfigImpl> system_;
  std::unique_ptr<APIConfigImpl> api_;
  std::unique_ptr<ServerConnectorConfigImpl> serverConnector_;
  std::unique_ptr<StatReporterConfigImpl> statReporter_;
  std::unique_ptr<AuthorityConfigImpl> authority_;
};
using GlobalConfig = GlobalConfigImpl;

// ---- consumer -------------------------------------------------------------

class LocalCacheConfigImpl : public PluginSection<kTypeLocalRegistry> {
 public:
  void Init() { plugin_.Init(kTypeLocalRegistry); }
  void SetDefault();
  cx_common::Status Verify() const;
  YamlNode ToYaml() const;
  void FromYaml(const YamlReader& in);
  PluginNames GetPluginNames() const { return {type_}; }

  Duration GetServiceExpireTime() const { return serviceExpireTime_.value_or(Duration{}); }
  void SetServiceExpireTime(Duration v) { serviceExpireTime_ = v; }
  Duration GetServiceRefreshInterval() const { return serviceRefreshInterval_.value_or(Duration{}); }
  void SetServiceRefreshInterval(Duration v) { serviceRefreshInterval_ = v; }
  const std::string& GetPersistDir() const { return persistDir_; }
  void SetPersistDir(std::string v) { persistDir_ = std::move(v); }
  const std::string& GetType() const { return type_; }
  void SetType(std::string v) { type_ = std::move(v); }
  int GetPersistMaxWriteRetry() const { return persistMaxWriteRetry_; }
  void SetPersistMaxWriteRetry(int v) { persistMaxWriteRetry_ = v; }
  int GetPersistMaxReadRetry() const { return persistMaxReadRetry_; }
  void SetPersistMaxReadRetry(int v) { persistMaxReadRetry_ = v; }
  Duration GetPersistRetryInterval() const { return persistRetryInterval_.value_or(Duration{}); }
  void SetPersistRetryInterval(Duration v) { persistRetryInterval_ = v; }
  Duration GetPersistAvailableInterval() const { return persistAvailableInterval_.value_or(Duration{}); }
  void SetPersistAvailableInterval(Duration v) { persistAvailableInterval_ = v; }
  bool GetStartUseFileCache() const { return startUseFileCache_.value_or(false); }
  void SetStartUseFileCache(bool v) { startUseFileCache_ = v; }
  bool IsPushEmptyProtection() const { return pushEmptyProtection_.value_or(false); }
  void SetPushEmptyProtection(bool v) { pushEmptyProtection_ = v; }

 private:
  OptDuration serviceExpireTime_, serviceRefreshInterval_;
  std::string persistDir_;
  std::optional<bool> enablePersistence_;
  std::string type_;
  int persistMaxWriteRetry_ = 0;
  int persistMaxReadRetry_ = 0;
  OptDuration persistRetryInterval_, persistAvailableInterval_;
  std::optional<bool> startUseFileCache_, pushEmptyProtection_;
};
using LocalCacheConfig = LocalCacheConfigImpl;

class ServiceRouterConfigImpl : public PluginSection<kTypeServiceRouter> {
 public:
  void Init() { plugin_.Init(kTypeServiceRouter); }
  // Uses the process's environment switch.
  void SetDefault() { SetDefault(disableRouteSourceContinueEnv()); }
  // `envSwitch` as ReadDisableRouteSourceContinueEnv gives it.
  void SetDefault(std::string_view envSwitch);
  cx_common::Status Verify() const;
  YamlNode ToYaml() const;
  void FromYaml(const YamlReader& in);
  PluginNames GetPluginNames() const;
  // The "nearbyBasedRouter" record, or null.
  NearbyConfig* GetNearbyConfig() const;

  const std::vector<std::string>& GetChain() const { return chain_; }
  void SetChain(std::vector<std::string> v) { chain_ = std::move(v); }
  double GetPercentOfMinInstances() const { return percentOfMinInstances_.value_or(0); }
  void SetPercentOfMinInstances(double v) { percentOfMinInstances_ = v; }
  bool GetDisableRouteSourceContinue() const { return disableRouteSourceContinue_.value_or(false); }
  void SetDisableRouteSourceContinue(bool v) { disableRouteSourceContinue_ = v; }
  bool IsEnableRecoverAll() const { return enableRecoverAll_.value_or(false); }
  void SetEnableRecoverAll(bool v) { enableRecoverAll_ = v; }

 private:
  std::vector<std::string> chain_;
  std::optional<double> percentOfMinInstances_;
  std::optional<bool> disableRouteSourceContinue_, enableRecoverAll_;
};
using ServiceRouterConfig = ServiceRouterConfigImpl;

class LoadBalancerConfigImpl : public PluginSection<kTypeLoadBalancer> {
 public:
  void Init() { plugin_.Init(kTypeLoadBalancer); }
  void SetDefault();
  cx_common::Status Verify() const { return plugin_.Verify(); }
  YamlNode ToYaml() const;
  void FromYaml(const YamlReader& in);
  // `type` and every balancer the system services use.
  PluginNames GetPluginNames() const;

  const std::string& GetType() const { return type_; }
  void SetType(std::string v) { type_ = std::move(v); }

 private:
  std::string type_;
};
using LoadbalancerConfig = LoadBalancerConfigImpl;

class CircuitBreakerConfigImpl : public PluginSection<kTypeCircuitBreaker> {
 public:
  void Init() { plugin_.Init(kTypeCircuitBreaker); }
  void SetDefault();
  cx_common::Status Verify() const;
  YamlNode ToYaml() const;
  void FromYaml(const YamlReader& in);
  PluginNames GetPluginNames() const { return PluginNames(chain_.begin(), chain_.end()); }
  // The "errorCount" and "errorRate" records, or null when their kinds are not registered.
  ErrorCountConfig* GetErrorCountConfig() const;
  ErrorRateConfig* GetErrorRateConfig() const;

  bool IsEnable() const { return enable_.value_or(false); }
  void SetEnable(bool v) { enable_ = v; }
  Duration GetCheckPeriod() const { return checkPeriod_.value_or(Duration{}); }
  void SetCheckPeriod(Duration v) { checkPeriod_ = v; }
  const std::vector<std::string>& GetChain() const { return chain_; }
  void SetChain(std::vector<std::string> v) { chain_ = std::move(v); }
  Duration GetSleepWindow() const { return sleepWindow_.value_or(Duration{}); }
  void SetSleepWindow(Duration v) { sleepWindow_ = v; }
  Duration GetMaxSleepWindow() const { return maxSleepWindow_.value_or(Duration{}); }
  void SetMaxSleepWindow(Duration v) { maxSleepWindow_ = v; }
  int GetExpansionFactor() const { return expansionFactor_; }
  void SetExpansionFactor(int v) { expansionFactor_ = v; }
  int GetRequestCountAfterHalfOpen() const { return requestCountAfterHalfOpen_; }
  void SetRequestCountAfterHalfOpen(int v) { requestCountAfterHalfOpen_ = v; }
  int GetSuccessCountAfterHalfOpen() const { return successCountAfterHalfOpen_; }
  void SetSuccessCountAfterHalfOpen(int v) { successCountAfterHalfOpen_ = v; }
  Duration GetRecoverWindow() const { return recoverWindow_.value_or(Duration{}); }
  void SetRecoverWindow(Duration v) { recoverWindow_ = v; }
  int GetRecoverNumBuckets() const { return recoverNumBuckets_; }
  void SetRecoverNumBuckets(int v) { recoverNumBuckets_ = v; }

 private:
  std::optional<bool> enable_;
  OptDuration checkPeriod_;
  std::vector<std::string> chain_;
  OptDuration sleepWindow_, maxSleepWindow_;
  int expansionFactor_ = 0;
  int requestCountAfterHalfOpen_ = 0;
  int successCountAfterHalfOpen_ = 0;
  OptDuration recoverWindow_;
  int recoverNumBuckets_ = 0;
};
using CircuitBreakerConfig = CircuitBreakerConfigImpl;

// The health-check (outlier detection) section.
class OutlierDetectionConfigImpl : public PluginSection<kTypeOutlierDetector> {
 public:
  void Init() { plugin_.Init(kTypeOutlierDetector); }
  void SetDefault();
  // Stops at the first failure.
  cx_common::Status Verify() const;
  YamlNode ToYaml() const;
  void FromYaml(const YamlReader& in);
  PluginNames GetPluginNames() const { return PluginNames(chain_.begin(), chain_.end()); }

  // Whether detection runs: "when" is not "never".
  bool IsEnable() const { return when_ && *when_ != "never"; }
  void SetEnable(bool v);
  // The older name of the interval.
  Duration GetCheckPeriod() const { return GetInterval(); }
  void SetCheckPeriod(Duration v) { SetInterval(v); }
  Duration GetInterval() const { return interval_.value_or(Duration{}); }
  void SetInterval(Duration v) { interval_ = v; }
  const std::vector<std::string>& GetChain() const { return chain_; }
  void SetChain(std::vector<std::string> v) { chain_ = std::move(v); }
  std::string GetWhen() const { return when_.value_or(""); }
  void SetWhen(std::string v) { when_ = std::move(v); }
  int GetConcurrency() const { return concurrency_.value_or(0); }
  void SetConcurrency(int v) { concurrency_ = v; }

 private:
  std::optional<bool> enable_;
  OptDuration checkPeriod_;  // only as read from YAML, moved into interval_ by SetDefault
  OptDuration interval_;
  std::vector<std::string> chain_;
  std::optional<std::string> when_;
  std::optional<int> concurrency_;
};
using OutlierDetectionConfig = OutlierDetectionConfigImpl;
using HealthCheckConfig = OutlierDetectionConfigImpl;

class SubscribeImpl : public PluginSection<kTypeSubScribe> {
 public:
  void Init() { plugin_.Init(kTypeSubScribe); }
  void SetDefault();
  // Checks its plugin settings like the other sections.
  cx_common::Status Verify() const { return plugin_.Verify(); }
  YamlNode ToYaml() const;
  void FromYaml(const YamlReader& in);
  PluginNames GetPluginNames() const { return {}; }

  const std::string& GetType() const { return type_; }
  void SetType(std::string v) { type_ = std::move(v); }

 private:
  std::string type_;
};
using SubscribeConfig = SubscribeImpl;

// Settings that replace the consumer's for one service. A section the entry does not have of its
// own is, after SetDefault, the consumer's own section object, shared.
class ServiceSpecific {
 public:
  ServiceSpecific() = default;
  ServiceSpecific(std::string ns, std::string service) : namespace_(std::move(ns)), service_(std::move(service)) {}

  // Gives the entry its own three sections.
  void Init();
  void SetDefault();
  // The first failing section: "config of %s:%s error: %v".
  cx_common::Status Verify() const;
  YamlNode ToYaml() const;
  void FromYaml(const YamlReader& in);

  const std::string& GetNamespace() const { return namespace_; }
  void SetNamespace(std::string v) { namespace_ = std::move(v); }
  const std::string& GetService() const { return service_; }
  void SetService(std::string v) { service_ = std::move(v); }
  ServiceRouterConfigImpl* GetServiceRouter() const { return serviceRouter_.get(); }
  CircuitBreakerConfigImpl* GetServiceCircuitBreaker() const { return circuitBreaker_.get(); }
  OutlierDetectionConfigImpl* GetHealthCheck() const { return healthCheck_.get(); }

 private:
  friend class ConsumerConfigImpl;
  std::string namespace_, service_;
  std::shared_ptr<ServiceRouterConfigImpl> serviceRouter_;
  std::shared_ptr<CircuitBreakerConfigImpl> circuitBreaker_;
  std::shared_ptr<OutlierDetectionConfigImpl> healthCheck_;
};

using model::ServiceKey;
struct ServiceKeyHash {
  size_t operator()(const ServiceKey& k) const {
    return std::hash<std::string>()(k.Namespace) * 31 ^ std::hash<std::string>()(k.Service);
  }
};

class ConsumerConfigImpl {
 public:
  void Init();
  void SetDefault();
  cx_common::Status Verify();
  YamlNode ToYaml() const;
  void FromYaml(const YamlReader& in);
  PluginNames GetPluginNames() const;

  LocalCacheConfigImpl* GetLocalCache() const { return localCache_.get(); }
  ServiceRouterConfigImpl* GetServiceRouter() const { return serviceRouter_.get(); }
  LoadBalancerConfigImpl* GetLoadbalancer() const { return loadbalancer_.get(); }
  CircuitBreakerConfigImpl* GetCircuitBreaker() const { return circuitBreaker_.get(); }
  // The health-check section.
  OutlierDetectionConfigImpl* GetOutlierDetectionConfig() const { return healthCheck_.get(); }
  SubscribeImpl* GetSubScribe() const { return subscribe_.get(); }
  // Through the map that Verify builds, else the first entry of the list with that key.
  ServiceSpecific* GetServiceSpecific(const std::string& ns, const std::string& service) const;
  std::vector<ServiceSpecific*> GetAllServiceSpecific() const;
  // Appends the entry; it is found through the map only after the next Verify.
  void SetServiceSpecific(std::shared_ptr<ServiceSpecific> entry) { servicesSpecific_.push_back(std::move(entry)); }

  // The section held under the older name "outlierDetection" (absent after SetDefault).
  OutlierDetectionConfigImpl* GetOlderOutlierDetection() const { return outlierDetection_.get(); }
  // Sets `healthCheck` itself (an explicit section keeps any older one out).
  void SetHealthCheck(std::shared_ptr<OutlierDetectionConfigImpl> v) { healthCheck_ = std::move(v); }

 private:
  std::unique_ptr<LocalCacheConfigImpl> localCache_;
  std::shared_ptr<ServiceRouterConfigImpl> serviceRouter_;
  std::unique_ptr<LoadBalancerConfigImpl> loadbalancer_;
  std::shared_ptr<CircuitBreakerConfigImpl> circuitBreaker_;
  std::shared_ptr<OutlierDetectionConfigImpl> outlierDetection_;
  std::shared_ptr<OutlierDetectionConfigImpl> healthCheck_;
  std::unique_ptr<SubscribeImpl> subscribe_;
  std::vector<std::shared_ptr<ServiceSpecific>> servicesSpecific_;
  std::optional<std::unordered_map<ServiceKey, ServiceSpecific*, ServiceKeyHash>> serviceSpecificMap_;
};
using ConsumerConfig = ConsumerConfigImpl;

// ---- provider -------------------------------------------------------------

class RateLimitConfigImpl : public PluginSection<kTypeRateLimiter> {
 public:
  void Init();
  void SetDefault();
  // Stops at the first failure.
  cx_common::Status Verify() const;
  YamlNode ToYaml() const;
  void FromYaml(const YamlReader& in);
  // Always the four limiters, whatever the configuration says.
  PluginNames GetPluginNames() const { return {"reject", "warmUp", "unirate", "warmup-wait"}; }

  bool IsEnable() const { return enable_.value_or(false); }
  void SetEnable(bool v) { enable_ = v; }
  // 1 for "global", 0 for any other text.
  int GetMode() const { return mode_ == "global" ? 1 : 0; }
  void SetMode(std::string v) { mode_ = std::move(v); }
  ServerClusterConfigImpl* GetRateLimitCluster() const { return rateLimitCluster_.get(); }
  void SetRateLimitCluster(std::string ns, std::string service);
  int GetMaxWindowSize() const { return maxWindowSize_; }
  void SetMaxWindowSize(int v) { maxWindowSize_ = v; }
  Duration GetPurgeInterval() const { return purgeInterval_; }
  void SetPurgeInterval(Duration v) { purgeInterval_ = v; }
  Duration GetExpireFactor() const { return expireFactor_; }
  void SetExpireFactor(Duration v) { expireFactor_ = v; }
  bool IsDegradeWithTotalToken() const { return degradeWithTotalToken_.value_or(false); }
  void SetDegradeWithTotalToken(bool v) { degradeWithTotalToken_ = v; }

 private:
  std::optional<bool> enable_;
  std::string mode_;
  std::unique_ptr<ServerClusterConfigImpl> rateLimitCluster_;
  int maxWindowSize_ = 0;
  Duration purgeInterval_{0};
  Duration expireFactor_{0};
  std::optional<bool> degradeWithTotalToken_;
};
using RateLimitConfig = RateLimitConfigImpl;

class ProviderConfigImpl {
 public:
  void Init();
  void SetDefault();
  cx_common::Status Verify() const;
  YamlNode ToYaml() const;
  void FromYaml(const YamlReader& in);
  PluginNames GetPluginNames() const { return rateLimit_ ? rateLimit_->GetPluginNames() : PluginNames{}; }
  RateLimitConfigImpl* GetRateLimit() const { return rateLimit_.get(); }

 private:
  std::unique_ptr<RateLimitConfigImpl> rateLimit_;
};
using ProviderConfig = ProviderConfigImpl;

// ---- root -----------------------------------------------------------------

class ConfigurationImpl {
 public:
  void Init();
  // The older client version defaults its own way: a connection idle time-out of
  // OlderServerConnectionIdleTimeout, a maxRetryTimes of 0 taken as 1, and no entries for the
  // registry's own services.
  void SetDefault();
  cx_common::Status Verify();
  // The tree's YAML form in tree order, durations as texts, null for unset keys, secrets masked.
  YamlNode ToYaml() const;
  std::string ToYamlText() const { return ToYaml().Render(); }
  // Reads the keys of a parsed YAML text into an initialised tree; a value of the wrong type
  // fails the whole input with every such key named.
  cx_common::Status FromYaml(const cx_config::ValuePtr& root);
  PluginNames GetPluginNames() const;

  GlobalConfigImpl* GetGlobal() const { return global_.get(); }
  ConsumerConfigImpl* GetConsumer() const { return consumer_.get(); }
  ProviderConfigImpl* GetProvider() const { return provider_.get(); }

  // The client version the tree configures (the current one unless set before SetDefault).
  model::Version GetVersion() const { return version_; }
  void SetVersion(model::Version v) { version_ = v; }

 private:
  model::Version version_ = model::Version::kCurrent;
  std::unique_ptr<GlobalConfigImpl> global_;
  std::unique_ptr<ConsumerConfigImpl> consumer_;
  std::unique_ptr<ProviderConfigImpl> provider_;
};
using Configuration = ConfigurationImpl;

// A new tree: Init, SetDefault, then the server addresses (empty: the built-in servers). Not verified.
std::unique_ptr<ConfigurationImpl> NewDefaultConfiguration(std::vector<std::string> addresses);
// The same for a client version (the version is set before the defaults).
std::unique_ptr<ConfigurationImpl> NewDefaultConfigurationWithDomain(model::Version version,
                                                                     std::vector<std::string> addresses);

// Parses YAML text into a new initialised tree (not defaulted).
cx_common::Result<std::unique_ptr<ConfigurationImpl>> LoadConfiguration(std::string_view yaml);

}  // namespace vestrel::config

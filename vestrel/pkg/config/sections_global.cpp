// The global branch: system, API with location, authority, server connector, statistics reporting.
#include <string>

#include "vestrel/pkg/algorithm/algorithm.h"
#include "vestrel/pkg/config/section_util.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/log/registry.h"

namespace vestrel::config {
using namespace detail;
using cx_common::Status;


// ---- server cluster ----

void ServerClusterConfigImpl::SetDefault() {
  // The interval is an optional, so a configured value, even zero, is kept here and left for
  // Verify to judge. Namespace and service get no default.
  if (!refreshInterval_) refreshInterval_ = DefaultServerServiceRefreshInterval;
}

// Collects its complaints instead of stopping at the first: a cluster with no namespace, no
// service and no interval yields three entries in one status.
Status ServerClusterConfigImpl::Verify() const {
  model::CollectedError errs;
  if (namespace_.empty()) errs.Append(Invalid("namespace can not be empty"));
  if (service_.empty()) errs.Append(Invalid("service can not be empty"));
  // The emptiness test has to come first, since the second half dereferences the optional. An
  // interval equal to DefaultMinTimingInterval passes.
  if (!refreshInterval_ || *refreshInterval_ < DefaultMinTimingInterval) {
    errs.Append(Invalid("refreshInterval can not be empty and must greater than " + D(DefaultMinTimingInterval)));
  }
  return errs.ToStatus();
}

YamlNode ServerClusterConfigImpl::ToYaml() const {
  auto n = YamlNode::Map();
  n.Add("namespace", YamlNode::Text(namespace_));
  n.Add("service", YamlNode::Text(service_));
  n.Add("refreshInterval", Opt(refreshInterval_));
  return n;
}

// The keys mirror those ToYaml writes. Renaming one means changing both methods, or a dumped
// cluster no longer reads back.
void ServerClusterConfigImpl::FromYaml(const YamlReader& in) {
  in.Text("namespace", namespace_);
  in.Text("service", service_);
  in.Duration("refreshInterval", refreshInterval_);
}

// ---- system ----

void SystemConfigImpl::Init() {
  // These four clusters start out named, under kServerNamespace with their own service key. Verify
  // reports an error if one of them is null, so they have to exist before it runs.
  discoverCluster_ = std::make_unique<ServerClusterConfigImpl>(std::string(kServerNamespace), std::string(SvcKeyDiscoverService));
  healthCheckCluster_ =
      std::make_unique<ServerClusterConfigImpl>(std::string(kServerNamespace), std::string(SvcKeyHeartBeatService));
  monitorCluster_ = std::make_unique<ServerClusterConfigImpl>(std::string(kServerNamespace), std::string(SvcKeyMonitorService));
  dynamicWeightCluster_ =
      std::make_unique<ServerClusterConfigImpl>(std::string(kServerNamespace), std::string(SvcKeyDynamicWeightService));
  // Null means "not configured" for these two. They come into being when ReadCluster finds their
  // key, and running Init again drops what was read before.
  rateLimitCluster_.reset();
  metricCluster_.reset();
}

void SystemConfigImpl::SetDefault() {
  // Covers the four clusters that Init creates. The rate limit and metric clusters are left out,
  // so one read from YAML without a refreshInterval gets none here.
  for (auto* c : {discoverCluster_.get(), healthCheckCluster_.get(), monitorCluster_.get(), dynamicWeightCluster_.get()}) {
    if (c) c->SetDefault();
  }
  if (apiVersion_.empty()) apiVersion_ = "v2";
}

Status SystemConfigImpl::Verify() const {
  model::CollectedError errs;
  // The mode is a plain integer, so a number from YAML can fall outside the two known values; 2,
  // for instance, is refused here.
  if (mode_ != ModeNoAgent && mode_ != ModeWithAgent) {
    errs.Append(Invalid("global.api.mode=" + std::to_string(mode_) + " is invalid, you can use no-agent(0) or with-agent(1)"));
  }
  const std::pair<const char*, const ServerClusterConfigImpl*> clusters[] = {
      {"discoverCluster", discoverCluster_.get()},
      {"healthCheckCluster", healthCheckCluster_.get()},
      {"monitorCluster", monitorCluster_.get()},
      {"dynamicWeightCluster", dynamicWeightCluster_.get()}};
  for (const auto& [name, cluster] : clusters) {
    // A missing cluster is turned into an error of its own instead of being dereferenced, so the
    // wrapping below treats "null" and "badly filled" alike.
    Status s = cluster ? cluster->Verify() : Nil("ServerClusterConfig");
    if (!s) {
      // The key name is put in front because the cluster's own message does not say which one it
      // is: an empty service in the monitor cluster reads as "fail to verify
      // serverClusters.monitorCluster, error is ..." followed by the cluster's text.
      errs.Append(Invalid(std::string("fail to verify serverClusters.") + name + ", error is " + s.error().Text()));
    }
  }
  // Empty passes because SetDefault turns it into "v2"; a tree verified before its defaults are
  // filled is not refused for it.
  if (!apiVersion_.empty() && apiVersion_ != "v1" && apiVersion_ != "v2") {
    errs.Append(Invalid("api version must be v1 or v2"));
  }
  return errs.ToStatus();
}

// The caller gets nullopt both when no variable map exists and when the map lacks the key. A
// variable set to empty text still comes back as a value, so test the optional and not the string.
std::optional<std::string> SystemConfigImpl::GetVariable(const std::string& key) const {
  if (!variables_) return std::nullopt;
  auto it = variables_->find(key);
  if (it == variables_->end()) return std::nullopt;
  return it->second;
}

void SystemConfigImpl::SetVariable(const std::string& key, std::string value) {
  // The map is created on the first write. Until then variables_ stays disengaged, which ToYaml
  // writes as null.
  if (!variables_) variables_.emplace();
  (*variables_)[key] = std::move(value);
}

// Erasing the last variable leaves an engaged but empty map, so ToYaml then writes an empty map
// and not null. Unsetting an unknown key does nothing.
void SystemConfigImpl::UnsetVariable(const std::string& key) {
  if (variables_) variables_->erase(key);
}

namespace {
YamlNode ClusterNode(const std::unique_ptr<ServerClusterConfigImpl>& c) { return c ? c->ToYaml() : YamlNode::Null(); }

// An absent key leaves the cluster as it was, null included. A present one is read into the
// existing object, which is created first if there is none; this is how the rate limit and metric
// clusters, null after Init, come to exist.
void ReadCluster(const YamlReader& in, std::string_view key, std::unique_ptr<ServerClusterConfigImpl>& c) {
  if (!in.Has(key)) return;
  if (!c) c = std::make_unique<ServerClusterConfigImpl>();
  c->FromYaml(in.Sub(key));
}
}  // namespace

YamlNode SystemConfigImpl::ToYaml() const {
  auto n = YamlNode::Map();
  n.Add("mode", YamlNode::Int(mode_));
  n.Add("discoverCluster", ClusterNode(discoverCluster_));
  n.Add("healthCheckCluster", ClusterNode(healthCheckCluster_));
  n.Add("monitorCluster", ClusterNode(monitorCluster_));
  n.Add("rateLimitCluster", ClusterNode(rateLimitCluster_));
  n.Add("metricCluster", ClusterNode(metricCluster_));
  n.Add("dynamicWeightCluster", ClusterNode(dynamicWeightCluster_));
  // Keeps "no variables section" apart from "a section with no entries": the first becomes null,
  // the second an empty map.
  if (variables_) {
    auto v = YamlNode::Map();
    for (const auto& [k, val] : *variables_) v.Add(k, YamlNode::Text(val));
    n.Add("variables", std::move(v));
  } else {
    n.Add("variables", YamlNode::Null());
  }
  n.Add("apiVersion", YamlNode::Text(apiVersion_));
  return n;
}

void SystemConfigImpl::FromYaml(const YamlReader& in) {
  in.Int("mode", mode_);
  ReadCluster(in, "discoverCluster", discoverCluster_);
  ReadCluster(in, "healthCheckCluster", healthCheckCluster_);
  ReadCluster(in, "monitorCluster", monitorCluster_);
  ReadCluster(in, "rateLimitCluster", rateLimitCluster_);
  ReadCluster(in, "metricCluster", metricCluster_);
  ReadCluster(in, "dynamicWeightCluster", dynamicWeightCluster_);
  in.TextMap("variables", variables_);
  in.Text("apiVersion", apiVersion_);
}

// ---- location ----

void LocationConfigImpl::SetDefault() {
  // An optional and not a plain bool, so that an explicit false in the configuration survives this
  // step.
  if (!enableUpdate_) enableUpdate_ = true;
}

// The three levels nest: a zone needs a region and a campus needs a zone. All empty passes. A
// campus alone gets past the first check, as region and zone are both empty, and is then refused
// by the second with the message about Zone.
Status LocationConfigImpl::Verify() const {
  if (region_.empty() && !zone_.empty()) {
    return cx_common::Fail(Invalid("Region must not be empty when Zone is not empty"));
  }
  if (zone_.empty() && !campus_.empty()) {
    return cx_common::Fail(Invalid("Zone must not be empty when Campus is not empty"));
  }
  return cx_common::Ok();
}

YamlNode LocationConfigImpl::ToYaml() const {
  auto n = YamlNode::Map();
  n.Add("region", YamlNode::Text(region_));
  n.Add("zone", YamlNode::Text(zone_));
  n.Add("campus", YamlNode::Text(campus_));
  n.Add("enableUpdate", Opt(enableUpdate_));
  return n;
}

void LocationConfigImpl::FromYaml(const YamlReader& in) {
  in.Text("region", region_);
  in.Text("zone", zone_);
  in.Text("campus", campus_);
  in.Bool("enableUpdate", enableUpdate_);
}

// ---- api ----

void APIConfigImpl::Init() { location_ = std::make_unique<LocationConfigImpl>(); }

void APIConfigImpl::SetDefault() {
  // These four are optionals, so a configured 0 counts as set and stays. With maxRetryTimes: 0 the
  // default is not applied, and Verify accepts the value.
  if (!timeout_) timeout_ = DefaultAPIInvokeTimeout;
  if (!reportInterval_) reportInterval_ = DefaultReportClientIntervalDuration;
  if (!maxRetryTimes_) maxRetryTimes_ = DefaultAPIMaxRetryTimes;
  if (!retryInterval_) retryInterval_ = DefaultAPIRetryInterval;
  // A configured address is taken over as it stands, and it wins over bindIf_: Verify looks the
  // interface up only while bindIP_ is empty. Verify does not do this copy itself.
  if (!bindIP_.empty()) bindIPValue_ = bindIP_;
  if (location_) location_->SetDefault();
}

// Not const, because checking bindIf_ also resolves it and stores the result in bindIPValue_.
// Unlike the collecting Verify methods it returns at the first failure, so a bad retry interval
// hides a bad location until it is corrected.
Status APIConfigImpl::Verify() {
  // The message says "greater than" though 0 passes: callers match it as it stands.
  if (GetMaxRetryTimes() < 0) return cx_common::Fail(Invalid("global.api.maxRetryTimes must be greater than 0"));
  if (bindIP_.empty()) {
    if (!bindIf_.empty()) {
      auto ip = algorithm::GetIP(bindIf_);
      if (!ip) {
        // Drops an address kept from an earlier successful lookup, so a failed one does not leave
        // a stale value behind.
        bindIPValue_.clear();
        return cx_common::Fail(Invalid("can not get ip from provided bind interface " + bindIf_ + ", err is " +
                                       ip.error().Text()));
      }
      bindIPValue_ = *ip;
    } else {
      // Having neither an address nor an interface is allowed: it earns a warning and the checks
      // go on. The base logger may be null, hence the test.
      if (auto* base = log::Loggers(model::Version::kCurrent).GetBaseLogger()) {
        base->Warnf("no IP or interface name configured");
      }
    }
  }
  // The default doubles as the lower bound, so the default itself passes and a shorter interval is
  // refused.
  if (GetRetryInterval() < DefaultAPIRetryInterval) {
    return cx_common::Fail(Invalid("global.api.retryInterval must be greater than " + D(DefaultAPIRetryInterval)));
  }
  if (!location_) return Nil("LocationConfig");
  return location_->Verify();
}

YamlNode APIConfigImpl::ToYaml() const {
  auto n = YamlNode::Map();
  n.Add("timeout", Opt(timeout_));
  n.Add("bindIf", YamlNode::Text(bindIf_));
  n.Add("bindIP", YamlNode::Text(bindIP_));
  n.Add("reportInterval", Opt(reportInterval_));
  n.Add("maxRetryTimes", OptInt(maxRetryTimes_));
  n.Add("retryInterval", Opt(retryInterval_));
  n.Add("location", SectionNode(location_));
  return n;
}

void APIConfigImpl::FromYaml(const YamlReader& in) {
  in.Duration("timeout", timeout_);
  in.Text("bindIf", bindIf_);
  in.Text("bindIP", bindIP_);
  in.Duration("reportInterval", reportInterval_);
  in.Int("maxRetryTimes", maxRetryTimes_);
  in.Duration("retryInterval", retryInterval_);
  if (in.Has("location")) {
    // Init normally supplies the location; this covers a section whose location is null, so that a
    // location in the document is not lost.
    if (!location_) location_ = std::make_unique<LocationConfigImpl>();
    location_->FromYaml(in.Sub("location"));
  }
}

// ---- authority ----

YamlNode AuthorityConfigImpl::ToYaml() const {
  auto n = YamlNode::Map();
  n.Add("appId", YamlNode::Text(appId_));
  n.Add("appToken", YamlNode::Text(appToken_));  // masked by the writer
  return n;
}

void AuthorityConfigImpl::FromYaml(const YamlReader& in) {
  in.Text("appId", appId_);
  in.Text("appToken", appToken_);
}

// ---- server connector ----

void ServerConnectorConfigImpl::SetDefault() {
  // Text fields count as unset when empty, the optionals when disengaged. A connectTimeout of 0 is
  // therefore not replaced here: it stays and Verify then refuses it.
  if (protocol_.empty()) protocol_ = "grpc";
  if (!connectTimeout_) connectTimeout_ = DefaultServerConnectTimeout;
  if (!messageTimeout_) messageTimeout_ = DefaultServerMessageTimeout;
  if (!watchTimeout_) watchTimeout_ = DefaultServerWatchTimeout;
  if (!connectionIdleTimeout_) connectionIdleTimeout_ = DefaultServerConnectionIdleTimeout;
  if (!requestQueueSize_) requestQueueSize_ = DefaultRequestQueueSize;
  if (!serverSwitchInterval_) serverSwitchInterval_ = DefaultServerSwitchInterval;
  if (!reconnectInterval_) reconnectInterval_ = DefaultReConnectInterval;
  if (apiVersion_.empty()) apiVersion_ = "v2";
  plugin_.SetDefault(kTypeServerConnector);
}

Status ServerConnectorConfigImpl::Verify() const {
  model::CollectedError errs;
  // The join point check below depends on the built-in tables, so a failure to obtain them is
  // reported as an error of its own, even when no join point is configured.
  if (const auto& tables = Builtins(); !tables) errs.Append(tables.error());
  // "golbal" as the message has always been spelled: callers match it.
  // The join point becomes part of the cache directory: a path-like one is refused even if a
  // table file were to name it.
  if (!joinPoint_.empty() && (!IsPlainJoinPointName(joinPoint_) || !IsBuiltinJoinPoint(joinPoint_))) {
    errs.Append(Invalid("golbal.serverConnector.joinPoint " + joinPoint_ + " is not allowed"));
  }
  // Unset is accepted, and so is 0; only a negative size is refused.
  if (requestQueueSize_ && *requestQueueSize_ < 0) {
    errs.Append(Invalid("global.serverConnector.requestQueueSize " + std::to_string(*requestQueueSize_) + " is invalid"));
  }
  // The checks on single optionals skip unset values, so a tree without defaults is not refused
  // for them.
  if (connectionIdleTimeout_ && *connectionIdleTimeout_ < DefaultMinTimingInterval) {
    errs.Append(Invalid("global.serverConnector.connectionIdleTimeout " + D(*connectionIdleTimeout_) +
                        " is less than  minimal timing interval " + D(DefaultMinTimingInterval)));
  }
  if (connectTimeout_ && *connectTimeout_ <= Duration{0}) {
    errs.Append(Invalid("global.serverConnector.connectTimeout " + D(*connectTimeout_) + " must greater than 0"));
  }
  if (messageTimeout_ && *messageTimeout_ <= Duration{0}) {
    errs.Append(Invalid("global.serverConnector.MessageTimeout " + D(*messageTimeout_) + " must greater than 0"));
  }
  // A connection has to be able to go idle before the next server switch, so the idle timeout must
  // be strictly shorter. With a switch interval of 60s, an idle timeout of 60s fails this check
  // and 59s passes. It goes through the getters because it compares two fields, either of which
  // may be unset.
  if (GetConnectionIdleTimeout() >= GetServerSwitchInterval()) {
    errs.Append(Invalid("global.serverConnector.serverSwitchInterval " + D(GetServerSwitchInterval()) +
                        " is less than or equal to global.serverConnector.connectionIdleTimeout " +
                        D(GetConnectionIdleTimeout())));
  }
  if (!apiVersion_.empty() && apiVersion_ != "v1" && apiVersion_ != "v2") {
    errs.Append(Invalid("global.serverConnector.apiVersion " + apiVersion_ + " is not v1 or v2"));
  }
  // The bound is inclusive: 1s passes, 999ms does not.
  if (watchTimeout_ && *watchTimeout_ < 1s) {
    errs.Append(Invalid("global.serverConnector.watchTimeout " + D(*watchTimeout_) + " is less than 1s"));
  }
  return errs.ToStatus();
}

// Configured addresses win outright, even when a join point is named. The built-in servers are a
// fallback, with an empty join point standing for "default".
std::vector<std::string> ServerConnectorConfigImpl::GetAddresses() const {
  if (!addresses_.empty()) return addresses_;
  return getDefaultBuiltinServers(joinPoint_.empty() ? "default" : joinPoint_);
}

// The order of the tests matters. Explicit backups come first, then those of a named join point,
// even beside configured addresses. With addresses but no join point the list is empty, so a
// private cluster is not paired with the built-in default backups. Those are used when none of the
// three is configured.
std::vector<std::string> ServerConnectorConfigImpl::GetBackupAddresses() const {
  if (!backupAddresses_.empty()) return backupAddresses_;
  if (!joinPoint_.empty()) return getDefaultBackupBuiltinServers(joinPoint_);
  if (!addresses_.empty()) return {};
  return getDefaultBackupBuiltinServers("default");
}

YamlNode ServerConnectorConfigImpl::ToYaml() const {
  auto n = YamlNode::Map();
  n.Add("addresses", YamlNode::TextList(addresses_));
  n.Add("backupAddresses", YamlNode::TextList(backupAddresses_));
  n.Add("protocol", YamlNode::Text(protocol_));
  n.Add("connectTimeout", Opt(connectTimeout_));
  n.Add("messageTimeout", Opt(messageTimeout_));
  n.Add("watchTimeout", Opt(watchTimeout_));
  n.Add("connectionIdleTimeout", Opt(connectionIdleTimeout_));
  n.Add("requestQueueSize", OptInt(requestQueueSize_));
  n.Add("serverSwitchInterval", Opt(serverSwitchInterval_));
  n.Add("reconnectInterval", Opt(reconnectInterval_));
  n.Add("apiVersion", YamlNode::Text(apiVersion_));
  n.Add("joinPoint", YamlNode::Text(joinPoint_));
  n.Add("plugin", plugin_.ToYaml());
  return n;
}

// The keys match those in ToYaml. The plugin section is handed on without a Has test, unlike the
// location in the API section.
void ServerConnectorConfigImpl::FromYaml(const YamlReader& in) {
  in.TextList("addresses", addresses_);
  in.TextList("backupAddresses", backupAddresses_);
  in.Text("protocol", protocol_);
  in.Duration("connectTimeout", connectTimeout_);
  in.Duration("messageTimeout", messageTimeout_);
  in.Duration("watchTimeout", watchTimeout_);
  in.Duration("connectionIdleTimeout", connectionIdleTimeout_);
  in.Int("requestQueueSize", requestQueueSize_);
  in.Duration("serverSwitchInterval", serverSwitchInterval_);
  in.Duration("reconnectInterval", reconnectInterval_);
  in.Text("apiVersion", apiVersion_);
  in.Text("joinPoint", joinPoint_);
  plugin_.FromYaml(in.Sub("plugin"));
}

// ---- stat reporter ----

void StatReporterConfigImpl::SetDefault() {
  if (!enable_) enable_ = true;
  // An empty chain counts as unset, so a document cannot ask for "no reporters" with an empty
  // list: it gets these four. The way to say it is enable: false, which the optional above
  // preserves.
  if (chain_.empty()) chain_ = {"stat2Monitor", "serviceCache", "rateLimitRecord", "serviceRoute"};
  plugin_.SetDefault(kTypeStatReporter);
}

YamlNode StatReporterConfigImpl::ToYaml() const {
  auto n = YamlNode::Map();
  n.Add("enable", Opt(enable_));
  n.Add("chain", YamlNode::TextList(chain_));
  n.Add("plugin", plugin_.ToYaml());
  return n;
}

void StatReporterConfigImpl::FromYaml(const YamlReader& in) {
  in.Bool("enable", enable_);
  in.TextList("chain", chain_);
  plugin_.FromYaml(in.Sub("plugin"));
}

// ---- global ----

void GlobalConfigImpl::Init() {
  api_ = Made<APIConfigImpl>();
  system_ = Made<SystemConfigImpl>();
  serverConnector_ = Made<ServerConnectorConfigImpl>();
  statReporter_ = Made<StatReporterConfigImpl>();
  authority_ = std::make_unique<AuthorityConfigImpl>();
}

// Authority has no defaults to fill, so it does not appear here; Verify leaves it out as well.
void GlobalConfigImpl::SetDefault() {
  if (api_) api_->SetDefault();
  if (serverConnector_) serverConnector_->SetDefault();
  if (system_) system_->SetDefault();
  if (statReporter_) statReporter_->SetDefault();
}

// Not const because the API section stores the resolved bind address while it is checked. Failures
// from the sections are gathered, so one call reports on the whole branch.
Status GlobalConfigImpl::Verify() {
  model::CollectedError errs;
  errs.Append(serverConnector_ ? serverConnector_->Verify() : Nil("ServerConnectorConfig"));
  errs.Append(api_ ? api_->Verify() : Nil("APIConfig"));
  errs.Append(system_ ? system_->Verify() : Nil("SystemConfig"));
  // The statistics reporter may be absent without complaint, whereas a null connector, API or
  // system section is an error.
  if (statReporter_) errs.Append(statReporter_->Verify());
  return errs.ToStatus();
}

// Just the connector and the statistics reporter contribute names in this branch; a null one adds
// nothing.
PluginNames GlobalConfigImpl::GetPluginNames() const {
  PluginNames names;
  if (serverConnector_) names.merge(serverConnector_->GetPluginNames());
  if (statReporter_) names.merge(statReporter_->GetPluginNames());
  return names;
}

YamlNode GlobalConfigImpl::ToYaml() const {
  auto n = YamlNode::Map();
  n.Add("system", SectionNode(system_));
  n.Add("api", SectionNode(api_));
  n.Add("serverConnector", SectionNode(serverConnector_));
  n.Add("statReporter", SectionNode(statReporter_));
  n.Add("authority", SectionNode(authority_));
  return n;
}

void GlobalConfigImpl::FromYaml(const YamlReader& in) {
  // Reads into the sections that exist. Values land on top of what Init or an earlier read put
  // there, so SetDefault belongs after this step, where it fills just the gaps.
  if (system_) system_->FromYaml(in.Sub("system"));
  if (api_) api_->FromYaml(in.Sub("api"));
  if (serverConnector_) serverConnector_->FromYaml(in.Sub("serverConnector"));
  if (statReporter_) statReporter_->FromYaml(in.Sub("statReporter"));
  if (authority_) authority_->FromYaml(in.Sub("authority"));
}

}  // namespace vestrel::config

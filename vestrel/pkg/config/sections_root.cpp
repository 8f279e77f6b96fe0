// The provider branch and the root of the tree.
#include "framework/cx_config/yaml_tree.h"
#include "vestrel/pkg/config/section_util.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/config/server_services.h"

namespace vestrel::config {
using namespace detail;
using cx_common::Status;


// ---- rate limit ----

void RateLimitConfigImpl::Init() {
  plugin_.Init(kTypeRateLimiter);
  // Nothing reads the mode; "local" says what GetMode answers for it.
  mode_ = "local";
  rateLimitCluster_ = std::make_unique<ServerClusterConfigImpl>();
}

// Two notions of "unset" meet here. The optionals keep an explicit false, while the plain numbers
// use 0 as the mark: maxWindowSize: 0 or a zero purgeInterval in the document is replaced by the
// default.
void RateLimitConfigImpl::SetDefault() {
  if (!enable_) enable_ = DefaultRateLimitEnable;
  if (maxWindowSize_ == 0) maxWindowSize_ = MaxRateLimitWindowSize;
  if (purgeInterval_ == Duration{0}) purgeInterval_ = DefaultRateLimitPurgeInterval;
  if (expireFactor_ == Duration{0}) expireFactor_ = DefaultRateLimitWindowExpireFactor;
  if (!degradeWithTotalToken_) degradeWithTotalToken_ = DefaultDegradeWithTotalToken;
  plugin_.SetDefault(kTypeRateLimiter);
  // The cluster is guaranteed to exist after this call. Its SetDefault fills the refresh interval
  // and does not name a namespace or service.
  if (!rateLimitCluster_) rateLimitCluster_ = std::make_unique<ServerClusterConfigImpl>();
  rateLimitCluster_->SetDefault();
}

// Stops at the first failure. The two optionals are filled by SetDefault, so that has to run
// first. The cluster's own Verify is not called, so one without a namespace or service is accepted
// here.
Status RateLimitConfigImpl::Verify() const {
  if (!enable_) return Failed("provider.rateLimit.enable must not be nil");
  if (!degradeWithTotalToken_) return Failed("provider.rateLimit.degradeWithTotalToken must not be nil");
  // Both parts must match for the refusal: the service "vestrel.metric" in another namespace is
  // allowed.
  if (rateLimitCluster_ && rateLimitCluster_->GetNamespace() == kServerNamespace &&
      rateLimitCluster_->GetService() == "vestrel.metric") {
    return Failed("RateLimitCluster can not set to vestrel.metric");
  }
  return plugin_.Verify();
}

// Replaces both names together and leaves a refresh interval set earlier as it is.
void RateLimitConfigImpl::SetRateLimitCluster(std::string ns, std::string service) {
  if (!rateLimitCluster_) rateLimitCluster_ = std::make_unique<ServerClusterConfigImpl>();
  rateLimitCluster_->SetNamespace(std::move(ns));
  rateLimitCluster_->SetService(std::move(service));
}

YamlNode RateLimitConfigImpl::ToYaml() const {
  auto n = YamlNode::Map();
  n.Add("enable", Opt(enable_));
  n.Add("plugin", plugin_.ToYaml());
  n.Add("mode", YamlNode::Text(mode_));
  n.Add("rateLimitCluster", SectionNode(rateLimitCluster_));
  n.Add("maxWindowSize", YamlNode::Int(maxWindowSize_));
  n.Add("purgeInterval", YamlNode::Duration(purgeInterval_));
  n.Add("expireFactor", YamlNode::Duration(expireFactor_));
  n.Add("degradeWithTotalToken", Opt(degradeWithTotalToken_));
  return n;
}

void RateLimitConfigImpl::FromYaml(const YamlReader& in) {
  in.Bool("enable", enable_);
  plugin_.FromYaml(in.Sub("plugin"));
  in.Text("mode", mode_);
  // Without the key the cluster from Init stays untouched; with it the values are read into that
  // same object.
  if (in.Has("rateLimitCluster")) {
    if (!rateLimitCluster_) rateLimitCluster_ = std::make_unique<ServerClusterConfigImpl>();
    rateLimitCluster_->FromYaml(in.Sub("rateLimitCluster"));
  }
  in.Int("maxWindowSize", maxWindowSize_);
  in.Duration("purgeInterval", purgeInterval_);
  in.Duration("expireFactor", expireFactor_);
  in.Bool("degradeWithTotalToken", degradeWithTotalToken_);
}

// ---- provider ----

void ProviderConfigImpl::Init() {
  rateLimit_ = Made<RateLimitConfigImpl>();
}

void ProviderConfigImpl::SetDefault() {
  // Restores a missing section instead of skipping it, unlike the global branch, so Verify finds
  // no null here once defaults are filled.
  if (!rateLimit_) {
    rateLimit_ = Made<RateLimitConfigImpl>();
  }
  rateLimit_->SetDefault();
}

Status ProviderConfigImpl::Verify() const {
  model::CollectedError errs;
  errs.Append(rateLimit_ ? rateLimit_->Verify() : Nil("RateLimitConfig"));
  return errs.ToStatus();
}

YamlNode ProviderConfigImpl::ToYaml() const {
  auto n = YamlNode::Map();
  n.Add("rateLimit", SectionNode(rateLimit_));
  return n;
}

void ProviderConfigImpl::FromYaml(const YamlReader& in) {
  if (in.Has("rateLimit")) {
    if (!rateLimit_) {
      rateLimit_ = Made<RateLimitConfigImpl>();
    }
    rateLimit_->FromYaml(in.Sub("rateLimit"));
  }
}

// ---- root ----

void ConfigurationImpl::Init() {
  global_ = Made<GlobalConfigImpl>();
  consumer_ = Made<ConsumerConfigImpl>();
  provider_ = Made<ProviderConfigImpl>();
}

void ConfigurationImpl::SetDefault() {
  const bool older = version_ == model::Version::kOlder;
  // Has to run before the global defaults. Those fill an unset idle timeout with
  // DefaultServerConnectionIdleTimeout, after which the zero test would no longer see it and the
  // older value would not be applied.
  if (older && global_) {
    if (auto* connector = global_->GetServerConnector();
        connector != nullptr && connector->GetConnectionIdleTimeout() == Duration{0}) {
      connector->SetConnectionIdleTimeout(OlderServerConnectionIdleTimeout);
    }
  }
  if (global_) global_->SetDefault();
  if (consumer_) consumer_->SetDefault();
  if (provider_) provider_->SetDefault();
  if (!older) {
    // Comes after the three branches have their defaults, since it is handed the whole tree. The
    // older version leaves here without these entries and goes on to its retry adjustment.
    AddSystemServiceEntries(*this);
    return;
  }
  // Runs after the defaults so that it sees the final count. For the older version a 0 becomes 1,
  // whether it was configured or came from the defaults; other counts stay.
  if (auto* api = global_ ? global_->GetAPI() : nullptr; api != nullptr && api->GetMaxRetryTimes() == 0) {
    api->SetMaxRetryTimes(1);
  }
}

// A null branch is an error in itself. Failures from the three branches are collected, so a
// problem in the global branch does not hide one in the provider branch. Not const because the
// global check is not.
Status ConfigurationImpl::Verify() {
  model::CollectedError errs;
  errs.Append(global_ ? global_->Verify() : Nil("GlobalConfig"));
  errs.Append(consumer_ ? consumer_->Verify() : Nil("ConsumerConfig"));
  errs.Append(provider_ ? provider_->Verify() : Nil("ProviderConfig"));
  return errs.ToStatus();
}

PluginNames ConfigurationImpl::GetPluginNames() const {
  PluginNames names;
  if (global_) names.merge(global_->GetPluginNames());
  if (consumer_) names.merge(consumer_->GetPluginNames());
  if (provider_) names.merge(provider_->GetPluginNames());
  return names;
}

YamlNode ConfigurationImpl::ToYaml() const {
  auto n = YamlNode::Map();
  n.Add("global", SectionNode(global_));
  n.Add("consumer", SectionNode(consumer_));
  n.Add("provider", SectionNode(provider_));
  return n;
}

Status ConfigurationImpl::FromYaml(const cx_config::ValuePtr& root) {
  std::vector<std::string> errors;
  // A null root is accepted as an empty configuration. A scalar or a list is reported, yet reading
  // goes on so that further errors join the same result.
  if (root && !root->IsNull() && !root->IsMap()) errors.push_back("the configuration is not a map");
  // The reader holds a pointer to the error list, so the list must outlive it. The FromYaml
  // methods of the sections return nothing; what the reader records there is turned into the
  // status below. On failure the tree may already hold part of the document.
  YamlReader in(root, "", &errors);
  if (global_) global_->FromYaml(in.Sub("global"));
  if (consumer_) consumer_->FromYaml(in.Sub("consumer"));
  if (provider_) provider_->FromYaml(in.Sub("provider"));
  model::CollectedError errs;
  for (auto& e : errors) errs.Append(Invalid(std::move(e)));
  return errs.ToStatus();
}

std::unique_ptr<ConfigurationImpl> NewDefaultConfiguration(std::vector<std::string> addresses) {
  return NewDefaultConfigurationWithDomain(model::Version::kCurrent, std::move(addresses));
}

std::unique_ptr<ConfigurationImpl> NewDefaultConfigurationWithDomain(model::Version version,
                                                                     std::vector<std::string> addresses) {
  auto config = Made<ConfigurationImpl>();
  // The version must be set before SetDefault, which branches on it for the idle timeout, the
  // system service entries and the retry count.
  config->SetVersion(version);
  config->SetDefault();
  // No default touches the addresses, so they can be set last. An empty list is valid:
  // GetAddresses then falls back to the built-in servers.
  config->GetGlobal()->GetServerConnector()->SetAddresses(std::move(addresses));
  return config;
}

// Returns the tree as read: defaults are not filled and nothing is verified. The caller runs
// SetDefault and then Verify, in that order, since several checks expect the filled values.
cx_common::Result<std::unique_ptr<ConfigurationImpl>> LoadConfiguration(std::string_view yaml) {
  auto parsed = cx_config::ParseYaml(yaml);
  if (!parsed) return cx_common::Fail(parsed.error());
  auto config = Made<ConfigurationImpl>();
  // A tree that failed to read is discarded here, so a caller does not see a half-filled one.
  if (auto s = config->FromYaml(*parsed); !s) return cx_common::Fail(s.error());
  return config;
}

}  // namespace vestrel::config

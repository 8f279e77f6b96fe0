/*
 * Judges an instance by a single HTTP request to a configured path. Init picks the configuration
 * section and, if none was passed in, builds the transport; DetectInstance relies on both, so Init
 * must succeed first. For each instance it selects the section, builds the URL from host, port and
 * path, sends the request through doHttpDetect and wraps the verdict with the detection time. An
 * empty path turns probing off.
 */
#include "vestrel/pkg/plugin/outlierdetection/http/http.h"

#include <arpa/inet.h>

#include "framework/fennic/curl_transport.h"
#include "vestrel/pkg/config/section_util.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/collected_error.h"
#include "vestrel/pkg/plugin/outlierdetection/utils/utils.h"

namespace vestrel::plugin::outlierdetection::http {

namespace {

log::Logger* DetectLog() { return log::Loggers(model::Version::kCurrent).GetDetectLogger(); }

// A character check, not full DNS grammar: "a..b" passes, while "a/b", "a:80" and "u@a" fail,
// since those characters would change how the URL is split. 253 is the longest DNS name in text
// form.
bool IsHostName(const std::string& host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

// Truncates, then raises anything below 1 ms to 1 ms: 1.9 ms becomes 1 ms, and 500 µs becomes 1 ms
// instead of 0.
std::chrono::milliseconds Millis(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
  return ms.count() > 0 ? ms : std::chrono::milliseconds(1);
}

}  // namespace

void Config::SetDefault() {
  // Zero stands for unset; a negative value is kept, for Verify to refuse.
  if (Timeout == std::chrono::nanoseconds(0)) Timeout = utils::kDefaultTimeout;
}

cx_common::Status Config::Verify() {
  model::CollectedError errs;
  if (Timeout <= std::chrono::nanoseconds(0)) errs.Append(config::detail::Invalid("HTTP Timeout Must Be Greater Than 0ms"));
  // An empty path is valid. A set one needs the slash because BuildProbeURL appends it directly
  // after the port.
  if (!HTTPPattern.empty() && HTTPPattern.front() != '/') {
    errs.Append(config::detail::Invalid("HTTP HTTPPattern Must Start With '/'"));
  }
  return errs.ToStatus();
}

config::YamlNode Config::ToYaml() const {
  auto n = config::YamlNode::Map();
  n.Add("timeout", config::YamlNode::Duration(Timeout));
  n.Add("path", config::YamlNode::Text(HTTPPattern));
  return n;
}

void Config::FromYaml(const config::YamlReader& in) {
  in.Duration("timeout", Timeout);
  in.Text("path", HTTPPattern);
}

cx_common::Result<std::string> BuildProbeURL(const std::string& host, uint32_t port, const std::string& path) {
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  unsigned char buf[16];
  std::string authority;
  // IPv6 needs brackets, or its colons would run into the port separator. The parsed bytes in buf
  // are not used; only the verdict counts.
  if (inet_pton(AF_INET6, bare.c_str(), buf) == 1) {
    authority = "[" + bare + "]";
  } else if (inet_pton(AF_INET, bare.c_str(), buf) == 1 || IsHostName(bare)) {
    authority = bare;
  } else {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "Instance Host Illegal");
  }
  return "http://" + authority + ":" + std::to_string(port) + path;
}

Detector::Detector(cx_common::ClockPtr wallClock, fennic::TransportPtr transport)
    : wallClock_(cx_common::OrSystemClock(std::move(wallClock))), transport_(std::move(transport)) {}

cx_common::Status Detector::Init(const InitContext& ctx) {
  if (auto s = PluginBase::Init(ctx); !s) return s;
  if (!ctx.Config) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "http: init without configuration");
  wholeCfg_ = ctx.Config;
  auto own = ctx.Config->GetConsumer()->GetOutlierDetectionConfig()->GetPluginConfig(kName);
  cfg_ = std::dynamic_pointer_cast<Config>(own);
  // The cast gives null both for a missing section and for one of another type; testing own tells
  // them apart. A missing section falls back to defaults below, a wrong type is an error.
  if (own && !cfg_) {
    return cx_common::Fail(cx_common::ErrorKind::kInternal,
                           "http: the healthCheck section holds " + std::string(own->KindName()) + " under http");
  }
  if (!cfg_) {
    cfg_ = std::make_shared<Config>();
    cfg_->SetDefault();
  }
  if (!transport_) {
    fennic::CurlOptions options;
    options.connect_timeout = Millis(cfg_->Timeout);
    options.total_timeout = Millis(cfg_->Timeout);
    // Each probe opens its own connection, directly: a pooled or proxied connection would say
    // nothing about the instance.
    options.max_idle_conns = 0;
    options.proxy_from_environment = false;
    options.http2 = false;
    transport_ = fennic::NewCurlTransport(options);
  }
  return cx_common::Ok();
}

bool Detector::IsEnable(const config::ConfigurationImpl& cfg) const { return utils::IsEnable(cfg); }

// There are three outcomes: an error without a result for a nil instance or unusable address,
// neither when the path is empty, and a result without an error once a probe was made, even a
// failed one.
DetectOutcome Detector::DetectInstance(const model::InstancePtr& instance) {
  if (!instance) return {nullptr, utils::AddressError(kName, cx_common::Error("Nil Instance"))};
  // The section chosen for this instance may differ from the consumer's; if it is not an HTTP
  // section, cfg_ is used.
  auto section = std::dynamic_pointer_cast<Config>(utils::GetPluginConfig(*wholeCfg_, cfg_, kName, *instance));
  if (!section) section = cfg_;
  if (section->HTTPPattern.empty()) return {};
  // Taken before the request, so the result carries the time the probe began, not when it ended.
  const auto detectTime = wallClock_->WallNow();
  auto address = utils::GetAddressByInstance(instance.get());
  if (!address) return {nullptr, utils::AddressError(kName, address.error())};
  auto url = BuildProbeURL(instance->GetHost(), instance->GetPort(), section->HTTPPattern);
  if (!url) return {nullptr, utils::AddressError(kName, url.error())};
  return {utils::NewResult(kName, doHttpDetect(*url, *address), detectTime, instance), std::nullopt};
}

model::RetStatus Detector::doHttpDetect(const std::string& url, const std::string& address) const {
  if (auto* l = DetectLog()) l->Infof("doHttpDetect, path: {}", url);
  fennic::Request req;
  req.url = url;
  req.timeouts.connect = Millis(cfg_->Timeout);
  req.timeouts.total = Millis(cfg_->Timeout);
  // A redirect is judged by its own status: 302 counts as success below, whatever its target would
  // answer.
  req.follow_redirects = false;
  auto resp = transport_->Send(std::move(req));
  // No response at all counts as a failed probe, just like a 404 or 500.
  if (!resp) {
    if (auto* l = DetectLog()) l->Errorf("doHttpDetect, address: {}, error: {}", address, resp.error().Text());
    return model::RetFail;
  }
  return resp->status >= 200 && resp->status < 400 ? model::RetSuccess : model::RetFail;
}

void Register(Registry& registry) {
  // The factory gives the registry a blank Config for the plugin's section; it does not apply
  // defaults itself.
  registry.RegisterConfigurablePlugin<OutlierDetector, Detector>([] { return std::make_shared<Config>(); });
}

}  // namespace vestrel::plugin::outlierdetection::http

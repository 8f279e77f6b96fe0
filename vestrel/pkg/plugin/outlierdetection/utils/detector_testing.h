// Test helpers of the detectors: a verified configuration tree with one detector's settings
// kind registered, and the detector initialised on it. Tests only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vestrel/pkg/config/plugin_records.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/plugin/circuitbreaker/common/breaker_testing.h"
#include "vestrel/pkg/plugin/plugin.h"

namespace vestrel::plugin::outlierdetection::testsupport {

using circuitbreaker::testsupport::BreakerInstance;

// A tree from `yaml` with the kind of `Settings` registered under `name`; null when the text or
// the check fails (`error` then says why).
template <typename Settings>
std::unique_ptr<config::ConfigurationImpl> LoadWith(const std::string& name, std::string_view yaml,
                                                    std::string* error = nullptr) {
  config::RegisterPluginConfigKinds();
  config::RegisterPluginConfigType(model::TypeOutlierDetector, name, [] { return std::make_shared<Settings>(); });
  auto loaded = config::LoadConfiguration(yaml.empty() ? std::string_view("global: {}\n") : yaml);
  if (!loaded) {
    if (error) *error = loaded.error().Text();
    return nullptr;
  }
  auto cfg = std::move(*loaded);
  cfg->SetDefault();
  if (auto s = cfg->Verify(); !s) {
    if (error) *error = s.error().Text();
    return nullptr;
  }
  return cfg;
}

// Initialises `detector` on `cfg`; false when Init fails.
template <typename Detector>
bool InitOn(Detector& detector, const config::ConfigurationImpl& cfg) {
  InitContext ctx;
  ctx.Config = &cfg;
  ctx.PluginIndex = 3;
  return static_cast<bool>(detector.Init(ctx));
}

inline std::shared_ptr<BreakerInstance> Target(uint32_t port, std::string host = "127.0.0.1") {
  auto i = circuitbreaker::testsupport::NewInstance("probe-1");
  i->host = std::move(host);
  i->port = port;
  return i;
}

}  // namespace vestrel::plugin::outlierdetection::testsupport

#include "vestrel/api/consumer.h"

#include <atomic>

#include "vestrel/api/consumer_api.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/collected_error.h"

namespace vestrel::api {
namespace {

// The level the older client version's loggers were given last; they start at the default.
std::atomic<int> loggersLevel{log::InfoLog};

}  // namespace

cx_common::Status SetLoggersLevel(int level) {
  struct Step {
    log::LoggerKind kind;
    const char* prefix;
  };
  // The older version's order and texts ("logLevel" of the network logger as it stands).
  static constexpr Step kSteps[] = {
      {log::StatReportLogger, "fail to set statReport loglevel"}, {log::BaseLogger, "fail to set base loglevel"},
      {log::DetectLogger, "fail to set detect loglevel"},         {log::StatLogger, "fail to set stat loglevel"},
      {log::NetworkLogger, "fail to set network logLevel"},
  };
  log::LoggerRegistry& loggers = log::Loggers(model::Version::kOlder);
  model::CollectedError errs;
  for (const Step& step : kSteps) {
    log::Logger* logger = loggers.GetLogger(step.kind);
    if (logger == nullptr) continue;  // the slots are filled at process start
    cx_common::Status st = logger->SetLogLevel(level);
    if (!st) errs.Append(model::Prefix(st.error(), step.prefix));
  }
  if (errs.Empty()) loggersLevel.store(level);
  return errs.ToStatus();
}

int LoggersLevel() { return loggersLevel.load(); }

std::shared_ptr<config::ConfigurationImpl> OlderDefaultConfiguration(std::vector<std::string> servers) {
  return config::NewDefaultConfigurationWithDomain(model::Version::kOlder, std::move(servers));
}

namespace {

// The older version has no way to name its servers: the default deployment's registry.
std::shared_ptr<config::ConfigurationImpl> BuiltinConfiguration() {
  return OlderDefaultConfiguration(config::getDefaultBuiltinServers("default"));
}

}  // namespace

cx_common::Result<ConsumerAPIPtr> NewConsumerAPI() {
  auto consumer = NewConsumerAPIByConfig(BuiltinConfiguration());
  if (!consumer) return std::unexpected(std::move(consumer.error()));
  return ConsumerAPIPtr(std::move(*consumer));
}

cx_common::Result<ProviderAPIPtr> NewProviderAPI() { return NewProviderAPIByConfig(BuiltinConfiguration()); }

}  // namespace vestrel::api

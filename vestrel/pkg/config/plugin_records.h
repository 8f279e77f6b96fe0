// The settings records of the plugins that the configuration tree itself reaches into: the
// "errorCount" and "errorRate" breakers (the breaker section hands them out, and the system
// services' entries lower the error-count threshold), the "nearbyBasedRouter" router (the system
// services' entries set its match level) and the "grpc" server connector.
//
// RegisterPluginConfigKinds registers their kinds under their plugin types; a program calls it
// once while it starts, before it builds a configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "vestrel/pkg/config/plugin_configs.h"

namespace vestrel::config {

void RegisterPluginConfigKinds(PluginConfigRegistry& registry = PluginConfigRegistry::Global());

class ErrorCountConfig {
 public:
  virtual ~ErrorCountConfig() = default;
  virtual std::chrono::nanoseconds GetBucketInterval() const = 0;
  virtual int GetContinuousErrorThreshold() const = 0;
  virtual int GetMetricNumBuckets() const = 0;
  virtual std::chrono::nanoseconds GetMetricStatTimeWindow() const = 0;
  virtual void SetContinuousErrorThreshold(int v) = 0;
  virtual void SetMetricNumBuckets(int v) = 0;
  virtual void SetMetricStatTimeWindow(std::chrono::nanoseconds v) = 0;
};

class ErrorRateConfig {
 public:
  virtual ~ErrorRateConfig() = default;
  virtual std::chrono::nanoseconds GetBucketInterval() const = 0;
  virtual int GetErrorRatePercent() const = 0;
  virtual int GetMetricNumBuckets() const = 0;
  virtual std::chrono::nanoseconds GetMetricStatTimeWindow() const = 0;
  virtual int GetRequestVolumeThreshold() const = 0;
  virtual void SetErrorRatePercent(int v) = 0;
  virtual void SetMetricNumBuckets(int v) = 0;
  virtual void SetMetricStatTimeWindow(std::chrono::nanoseconds v) = 0;
  virtual void SetRequestVolumeThreshold(int v) = 0;
};

class NearbyConfig {
 public:
  virtual ~NearbyConfig() = default;
  virtual const std::string& GetMatchLevel() const = 0;
  virtual void SetMatchLevel(std::string v) = 0;
  virtual const std::string& GetMaxMatchLevel() const = 0;
  virtual void SetMaxMatchLevel(std::string v) = 0;
  // There is no separate lowest level: these read and write the maximum match level.
  virtual const std::string& GetLowestMatchLevel() const = 0;
  virtual void SetLowestMatchLevel(std::string v) = 0;
  virtual bool IsStrictNearby() const = 0;
  virtual void SetStrictNearby(bool v) = 0;
  virtual bool IsEnableDegradeByUnhealthyPercent() const = 0;
  virtual void SetEnableDegradeByUnhealthyPercent(bool v) = 0;
  virtual int GetUnhealthyPercentToDegrade() const = 0;
  virtual void SetUnhealthyPercentToDegrade(int v) = 0;
};

// "errorCount" under a breaker section's plugin map.
class ErrorCountRecord final : public PluginConfig, public ErrorCountConfig {
 public:
  void SetDefault() override;
  cx_common::Status Verify() override;
  std::string_view KindName() const override { return "errorcount.Config"; }
  YamlNode ToYaml() const override;
  void FromYaml(const YamlReader& in) override;

  std::chrono::nanoseconds GetBucketInterval() const override;
  int GetContinuousErrorThreshold() const override { return continuousErrorThreshold_; }
  int GetMetricNumBuckets() const override { return metricNumBuckets_; }
  std::chrono::nanoseconds GetMetricStatTimeWindow() const override { return metricStatTimeWindow_; }
  void SetContinuousErrorThreshold(int v) override { continuousErrorThreshold_ = v; }
  void SetMetricNumBuckets(int v) override { metricNumBuckets_ = v; }
  void SetMetricStatTimeWindow(std::chrono::nanoseconds v) override { metricStatTimeWindow_ = v; }

 private:
  int continuousErrorThreshold_ = 0;
  std::chrono::nanoseconds metricStatTimeWindow_{0};
  int metricNumBuckets_ = 0;
};

// "errorRate" under a breaker section's plugin map.
class ErrorRateRecord final : public PluginConfig, public ErrorRateConfig {
 public:
  void SetDefault() override;
  cx_common::Status Verify() override;
  std::string_view KindName() const override { return "errorrate.Config"; }
  YamlNode ToYaml() const override;
  void FromYaml(const YamlReader& in) override;

  std::chrono::nanoseconds GetBucketInterval() const override;
  int GetErrorRatePercent() const override { return errorRatePercent_; }
  int GetMetricNumBuckets() const override { return metricNumBuckets_; }
  std::chrono::nanoseconds GetMetricStatTimeWindow() const override { return metricStatTimeWindow_; }
  int GetRequestVolumeThreshold() const override { return requestVolumeThreshold_; }
  void SetErrorRatePercent(int v) override { errorRatePercent_ = v; }
  void SetMetricNumBuckets(int v) override { metricNumBuckets_ = v; }
  void SetMetricStatTimeWindow(std::chrono::nanoseconds v) override { metricStatTimeWindow_ = v; }
  void SetRequestVolumeThreshold(int v) override { requestVolumeThreshold_ = v; }
  double GetErrorRateThreshold() const { return errorRateThreshold_; }
  void SetErrorRateThreshold(double v) { errorRateThreshold_ = v; }

 private:
  int requestVolumeThreshold_ = 0;
  int errorRatePercent_ = 0;
  double errorRateThreshold_ = 0;
  std::chrono::nanoseconds metricStatTimeWindow_{0};
  int metricNumBuckets_ = 0;
};

// "nearbyBasedRouter" under a router section's plugin map.
class NearbyRecord final : public PluginConfig, public NearbyConfig {
 public:
  void SetDefault() override;
  cx_common::Status Verify() override;
  std::string_view KindName() const override { return "nearbybase.nearbyConfig"; }
  YamlNode ToYaml() const override;
  void FromYaml(const YamlReader& in) override;

  const std::string& GetMatchLevel() const override { return matchLevel_; }
  void SetMatchLevel(std::string v) override { matchLevel_ = std::move(v); }
  const std::string& GetMaxMatchLevel() const override { return maxMatchLevel_; }
  void SetMaxMatchLevel(std::string v) override { maxMatchLevel_ = std::move(v); }
  const std::string& GetLowestMatchLevel() const override { return maxMatchLevel_; }
  void SetLowestMatchLevel(std::string v) override { maxMatchLevel_ = std::move(v); }
  bool IsStrictNearby() const override { return strictNearby_; }
  void SetStrictNearby(bool v) override { strictNearby_ = v; }
  bool IsEnableDegradeByUnhealthyPercent() const override { return enableDegrade_.value_or(true); }
  void SetEnableDegradeByUnhealthyPercent(bool v) override { enableDegrade_ = v; }
  int GetUnhealthyPercentToDegrade() const override { return unhealthyPercentToDegrade_; }
  void SetUnhealthyPercentToDegrade(int v) override { unhealthyPercentToDegrade_ = v; }

 private:
  std::string matchLevel_;
  std::string maxMatchLevel_;
  bool strictNearby_ = false;
  std::optional<bool> enableDegrade_;
  int unhealthyPercentToDegrade_ = 0;
};

// "grpc" under the server connector's plugin map.
class GrpcNetworkRecord final : public PluginConfig {
 public:
  void SetDefault() override;
  cx_common::Status Verify() override;
  std::string_view KindName() const override { return "grpc.networkConfig"; }
  YamlNode ToYaml() const override;
  void FromYaml(const YamlReader& in) override;

  int64_t GetMaxCallRecvMsgSize() const { return maxCallRecvMsgSize_; }
  void SetMaxCallRecvMsgSize(int64_t v) { maxCallRecvMsgSize_ = v; }
  // TLS towards the registry servers, with the server's certificate checked against `caFile`
  // (empty: the system's roots) and the name `tlsServerName` (empty: the dialled host). Off by
  // default: the registry servers speak plain TCP.
  bool IsEnableTLS() const { return enableTLS_; }
  void SetEnableTLS(bool v) { enableTLS_ = v; }
  const std::string& GetCAFile() const { return caFile_; }
  void SetCAFile(std::string v) { caFile_ = std::move(v); }
  const std::string& GetTLSServerName() const { return tlsServerName_; }
  void SetTLSServerName(std::string v) { tlsServerName_ = std::move(v); }

 private:
  int64_t maxCallRecvMsgSize_ = 0;
  bool enableTLS_ = false;
  std::string caFile_;
  std::string tlsServerName_;
};

}  // namespace vestrel::config

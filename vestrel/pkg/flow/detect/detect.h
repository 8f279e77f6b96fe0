// The outlier-detection task: the callback of the engine's "outlierDetectTask". On every beat it
// walks the instances of each service whose instance list the cache holds and hands the instances
// that are due to a small pool of workers; a worker runs the detector chain against the instance
// and gives the outcome to the local cache as the instance's detector state, which the breakers
// read when they decide whether an open instance may recover.
//
// An instance is due when it is healthy, not isolated, weighted, has a local value, is not being
// probed already, and its last state is at least the service's check period old; with the policy
// "on-recover" only instances whose breaker is open are probed. The walk never waits on a probe:
// each worker has a queue of 100 and a full one drops the instance for this beat.
//
// Process and OnTaskEvent run on the routine's runner thread; the probes run on the workers, one
// thread per worker. The chains and settings are fixed when the callback is made.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/cx_common/channel.h"
#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/flow/schedule/task.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/model/service_event.h"
#include "vestrel/pkg/plugin/localregistry/localregistry.h"
#include "vestrel/pkg/plugin/outlierdetection/outlierdetection.h"
#include "vestrel/pkg/plugin/plugin.h"

namespace vestrel::flow::detect {

using plugin::outlierdetection::OutlierDetector;
using DetectorChain = std::vector<OutlierDetector*>;

inline constexpr size_t kTaskQueueSize = 100;

// The consumer's chain in configured order, whether or not detection is on.
cx_common::Result<DetectorChain> GetOutlierDetectors(const config::ConfigurationImpl& cfg, const plugin::Supplier& plugins);
// One chain per servicesSpecific entry whose detection is on.
cx_common::Result<std::map<model::ServiceKey, DetectorChain>> GetServiceSpecificOutlierDetectors(
    const config::ConfigurationImpl& cfg, const plugin::Supplier& plugins);

// The detector state of one instance, made once and never changed.
class outlierDetectorStatus final : public model::OutlierDetectorStatus {
 public:
  outlierDetectorStatus(model::DetectorStatus status, std::chrono::system_clock::time_point startTime)
      : status_(status), startTime_(startTime) {}
  std::chrono::system_clock::time_point GetStartTime() const override { return startTime_; }
  model::DetectorStatus GetStatus() const override { return status_; }
  // {"status":"Healthy","startTime":"2024-03-05 14:07:09"}
  std::string String() const { return model::OutlierDetectorStatusText(this); }

 private:
  const model::DetectorStatus status_;
  const std::chrono::system_clock::time_point startTime_;
};

// The chain's outcome: the result of the last detector asked (none for an empty chain). The
// first success ends the chain; a detector error is logged and the next one is asked.
std::shared_ptr<const plugin::outlierdetection::DetectResult> doOutlierDetectionInstance(
    const model::InstancePtr& instance, const DetectorChain& chain);

class OutlierDetectCallBack final : public schedule::PeriodicCallBack {
 public:
  // `registry` and `cfg` must outlive the callback. `clock` tells the time of the probes without
  // a result and the age of the states (null: the client's cached clock).
  OutlierDetectCallBack(DetectorChain chain, std::map<model::ServiceKey, DetectorChain> serviceChains,
                        plugin::localregistry::InstancesRegistry* registry, const config::ConfigurationImpl* cfg,
                        cx_common::ClockPtr clock = nullptr);
  ~OutlierDetectCallBack() override;
  OutlierDetectCallBack(const OutlierDetectCallBack&) = delete;
  OutlierDetectCallBack& operator=(const OutlierDetectCallBack&) = delete;

  // Start (0) makes the workers, stop (1) cancels them and waits for them.
  void OnTaskEvent(schedule::TaskEvent event) override;
  // The walk over one service; the value and the last run are not read, so every service is
  // walked on every beat (the states' ages space the probes).
  schedule::TaskResult Process(const schedule::TaskKey& key, const schedule::TaskValuePtr& value,
                               std::optional<cx_common::TimePoint> lastProcessTime) override;

  // The health-check section that applies to the service.
  const config::OutlierDetectionConfigImpl* getServiceOutlierDetectionConfig(const model::ServiceKey& key) const;
  // The consumer's concurrency when its detection is on (else 0), raised to the largest of the
  // enabled servicesSpecific sections.
  int getConcurrency() const;
  // The workers running now.
  size_t Workers() const;
  // Runs the probe of one instance and hands its outcome to the registry (what a worker does).
  cx_common::Status processOutlierDetection(const model::ServiceKey& key, const model::InstancePtr& instance);

 private:
  using Queue = cx_common::Channel<model::InstancePtr>;
  struct Pool {
    std::vector<std::shared_ptr<Queue>> queues;
    cx_common::CancelFunc cancel;
    std::vector<std::jthread> threads;
  };

  void doOutlierDetectionService(const model::ServiceKey& key, const model::ServiceInstances& instances,
                                 const config::OutlierDetectionConfigImpl& section);
  void outlierDetectionLoop(const cx_common::ContextPtr& ctx, const std::shared_ptr<Queue>& queue);
  void StopWorkers();

  const DetectorChain outlierDetectionChain_;
  const std::map<model::ServiceKey, DetectorChain> serviceSpecificDetectionChain_;
  plugin::localregistry::InstancesRegistry* const registry_;
  const config::ConfigurationImpl* const wholeConfig_;
  const config::OutlierDetectionConfigImpl* const outlierDetectionConfig_;
  const cx_common::ClockPtr clock_;

  mutable std::mutex mu_;  // guards the queue list the walk reads and the events replace
  std::vector<std::shared_ptr<Queue>> taskChannels_;
  std::unique_ptr<Pool> pool_;
  std::atomic<uint64_t> taskIndex_{0};
};

// Fails with the first lookup that fails: the chains, then the local registry.
cx_common::Result<std::shared_ptr<OutlierDetectCallBack>> NewOutlierDetectCallBack(const config::ConfigurationImpl& cfg,
                                                                                  const plugin::Supplier& plugins,
                                                                                  cx_common::ClockPtr clock = nullptr);

}  // namespace vestrel::flow::detect

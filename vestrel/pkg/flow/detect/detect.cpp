/*
 * Finds out whether instances can be reached again, by probing them in the background. A start
 * event builds one thread and one bounded queue per worker; each Process call then picks the due
 * instances of one service and spreads them over the queues. A worker runs the detector chain and
 * writes the outcome to the local registry, where the next walk reads its time to decide whether
 * the instance is due again. The detecting mark in the instance's local value ties both sides
 * together: the walk sets it before queueing and the worker clears it after the probe.
 */
#include "vestrel/pkg/flow/detect/detect.h"

#include <algorithm>
#include <utility>

#include "framework/cx_common/channel_offer.h"

#include "vestrel/pkg/clock/clock.h"
#include "vestrel/pkg/flow/cbcheck/check.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/plugin/chain.h"
#include "vestrel/pkg/plugin/localregistry/local_values.h"

namespace vestrel::flow::detect {

namespace {

namespace lr = plugin::localregistry;

// May yield null, so each use tests the pointer before logging.
log::Logger* DetectLog() { return log::Loggers(model::Version::kCurrent).GetDetectLogger(); }
using log::BaseLog;

constexpr std::string_view kOnRecover = "on-recover";
constexpr std::string_view kAlways = "always";

cx_common::Result<DetectorChain> ChainOf(const std::vector<std::string>& names, const plugin::Supplier& plugins) {
  return plugin::GetPluginChain<OutlierDetector>(plugins, model::TypeOutlierDetector, names, "an outlier detector");
}

// Applied by the walk and again by the probe, so both leave out the same instances. A weight of 0
// counts as out of service.
bool OutOfService(const model::Instance& instance) {
  return !instance.IsHealthy() || instance.IsIsolated() || instance.GetWeight() == 0;
}

// An instance without a breaker state counts as not open.
bool BreakerOpen(lr::InstancesRegistry* registry, const model::Instance& instance) {
  auto status = lr::GetInstanceCircuitBreakerStatus(registry, instance);
  return status && status->GetStatus() == model::Status::Open;
}

}  // namespace

cx_common::Result<DetectorChain> GetOutlierDetectors(const config::ConfigurationImpl& cfg, const plugin::Supplier& plugins) {
  return ChainOf(cfg.GetConsumer()->GetOutlierDetectionConfig()->GetChain(), plugins);
}

cx_common::Result<std::map<model::ServiceKey, DetectorChain>> GetServiceSpecificOutlierDetectors(
    const config::ConfigurationImpl& cfg, const plugin::Supplier& plugins) {
  std::map<model::ServiceKey, DetectorChain> chains;
  for (const auto* entry : cfg.GetConsumer()->GetAllServiceSpecific()) {
    const auto* section = entry->GetHealthCheck();
    // A service whose section is missing or off gets no entry in the map, and a later find for it
    // falls back to the consumer's chain.
    if (!section || !section->IsEnable()) continue;
    auto chain = ChainOf(section->GetChain(), plugins);
    if (!chain) return std::unexpected(chain.error());
    // If two entries name the same service, the later one replaces the chain of the earlier.
    chains[{entry->GetNamespace(), entry->GetService()}] = std::move(*chain);
  }
  return chains;
}

std::shared_ptr<const plugin::outlierdetection::DetectResult> doOutlierDetectionInstance(
    const model::InstancePtr& instance, const DetectorChain& chain) {
  std::shared_ptr<const plugin::outlierdetection::DetectResult> result;
  for (auto* detector : chain) {
    auto outcome = detector->DetectInstance(instance);
    // Overwritten on each round, also when the detector reports an error, so a last detector that
    // fails without a result leaves null even if an earlier one returned something.
    result = std::move(outcome.Result);
    if (outcome.Error) {
      if (auto* l = DetectLog()) l->Errorf("timing_flow OutlierDetection Err:{}", outcome.Error->Text());
      continue;
    }
    // One success is enough to call the instance reachable; an unsuccessful result lets the next
    // detector try.
    if (result && result->GetRetStatus() == model::RetSuccess) break;
  }
  return result;
}

OutlierDetectCallBack::OutlierDetectCallBack(DetectorChain chain, std::map<model::ServiceKey, DetectorChain> serviceChains,
                                             lr::InstancesRegistry* registry, const config::ConfigurationImpl* cfg,
                                             cx_common::ClockPtr clock)
    : outlierDetectionChain_(std::move(chain)),
      serviceSpecificDetectionChain_(std::move(serviceChains)),
      registry_(registry),
      wholeConfig_(cfg),
      outlierDetectionConfig_(cfg->GetConsumer()->GetOutlierDetectionConfig()),
      clock_(clock ? std::move(clock) : clock::GlobalClockPtr(model::Version::kCurrent)) {}

// The worker threads use this object through a raw pointer, so they must have ended before its
// members are destroyed.
OutlierDetectCallBack::~OutlierDetectCallBack() { StopWorkers(); }

cx_common::Result<std::shared_ptr<OutlierDetectCallBack>> NewOutlierDetectCallBack(const config::ConfigurationImpl& cfg,
                                                                                  const plugin::Supplier& plugins,
                                                                                  cx_common::ClockPtr clock) {
  auto chain = GetOutlierDetectors(cfg, plugins);
  if (!chain) return std::unexpected(chain.error());
  auto chains = GetServiceSpecificOutlierDetectors(cfg, plugins);
  if (!chains) return std::unexpected(chains.error());
  auto registry = lr::GetRegistry(cfg, plugins);
  if (!registry) return std::unexpected(registry.error());
  return std::make_shared<OutlierDetectCallBack>(std::move(*chain), std::move(*chains), *registry, &cfg, std::move(clock));
}

const config::OutlierDetectionConfigImpl* OutlierDetectCallBack::getServiceOutlierDetectionConfig(
    const model::ServiceKey& key) const {
  if (const auto* entry = wholeConfig_->GetConsumer()->GetServiceSpecific(key.Namespace, key.Service)) {
    // The service's own section wins even when it is off, which is how detection is switched off
    // for one service while the consumer's stays on.
    if (const auto* own = entry->GetHealthCheck()) return own;
  }
  return outlierDetectionConfig_;
}

// Takes the largest value and not the sum, as the workers are shared by all services. With the
// consumer at 2 and enabled entries at 3 and 5 the result is 5; with everything off it is 0 and a
// start makes no workers.
int OutlierDetectCallBack::getConcurrency() const {
  int n = outlierDetectionConfig_->IsEnable() ? outlierDetectionConfig_->GetConcurrency() : 0;
  for (const auto* entry : wholeConfig_->GetConsumer()->GetAllServiceSpecific()) {
    const auto* section = entry->GetHealthCheck();
    if (section && section->IsEnable()) n = std::max(n, section->GetConcurrency());
  }
  return n;
}

size_t OutlierDetectCallBack::Workers() const {
  std::lock_guard lock(mu_);
  return pool_ ? pool_->threads.size() : 0;
}

void OutlierDetectCallBack::OnTaskEvent(schedule::TaskEvent event) {
  if (event == schedule::EventStop) {
    StopWorkers();
    return;
  }
  if (event != schedule::EventStart) return;
  StopWorkers();  // a second start replaces the pool rather than leaving threads behind
  const int n = getConcurrency();
  auto pool = std::make_unique<Pool>();
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  pool->cancel = std::move(cancel);
  for (int i = 0; i < n; ++i) {
    // Each worker has a queue of its own; the shared pointer keeps it alive for the thread and for
    // a walk that still holds a copy of the list.
    auto queue = std::make_shared<Queue>(kTaskQueueSize);
    pool->queues.push_back(queue);
    pool->threads.emplace_back([this, ctx, queue] { outlierDetectionLoop(ctx, queue); });
  }
  // The list is published only when complete, so a walk sees either no queues or the full set.
  std::lock_guard lock(mu_);
  taskChannels_ = pool->queues;
  pool_ = std::move(pool);
}

// Takes the pool out under the lock but joins outside it, so Workers() and the walk need not wait
// for a running probe. A call without a pool does nothing, which lets the stop event and the
// destructor both make it.
void OutlierDetectCallBack::StopWorkers() {
  std::unique_ptr<Pool> pool;
  {
    std::lock_guard lock(mu_);
    pool = std::move(pool_);
    taskChannels_.clear();
  }
  if (!pool) return;
  // Must come before the join: a worker with an empty queue waits in Receive until the context is
  // cancelled.
  pool->cancel();
  for (auto& t : pool->threads) {
    if (t.joinable()) t.join();
  }
}

void OutlierDetectCallBack::outlierDetectionLoop(const cx_common::ContextPtr& ctx, const std::shared_ptr<Queue>& queue) {
  if (auto* l = DetectLog()) l->Infof("[outlierDetectionLoop] detect task starts");
  while (auto instance = queue->Receive(ctx)) {
    if (!*instance) continue;
    cx_common::Status st = cx_common::Ok();
    // An exception that left a thread's function would end the whole process, so it becomes an
    // error that is logged below.
    try {
      st = processOutlierDetection({(*instance)->GetNamespace(), (*instance)->GetService()}, *instance);
    } catch (const std::exception& e) {
      st = cx_common::Fail(cx_common::ErrorKind::kInternal, std::string("outlier detection failed: ") + e.what());
    }
    // Cleared whatever the outcome was, because an instance that kept the mark would be skipped by
    // each later walk.
    if (auto lv = lr::GetInstanceLocalValue(registry_, **instance)) lv->UnDetecting();
    if (!st) {
      if (auto* l = DetectLog()) l->Errorf("[outlierDetectionLoop] fail to do outlier detection, err is {}", st.error().Text());
    }
  }
  if (auto* l = DetectLog()) l->Infof("[OutlierDetection] detect task stops");
}

schedule::TaskResult OutlierDetectCallBack::Process(const schedule::TaskKey& taskKey, const schedule::TaskValuePtr&,
                                                    std::optional<cx_common::TimePoint>) {
  const auto* key = std::get_if<model::ServiceKey>(&taskKey);
  // A key of another kind can never name a service, so its task ends for good.
  if (!key) return schedule::TERMINATE;
  const auto* section = getServiceOutlierDetectionConfig(*key);
  if (!section->IsEnable()) {
    if (auto* l = BaseLog()) l->Infof("service {} detection dose not enable", key->String());
    return schedule::TERMINATE;
  }
  auto instances = registry_->GetInstances(*key, false, true);
  // An empty or not yet loaded list is no reason to end the task; the next beat looks again.
  if (!instances || !instances->IsInitialized() || instances->GetInstances().empty()) return schedule::CONTINUE;
  doOutlierDetectionService(*key, *instances, *section);
  return schedule::CONTINUE;
}

void OutlierDetectCallBack::doOutlierDetectionService(const model::ServiceKey&, const model::ServiceInstances& instances,
                                                      const config::OutlierDetectionConfigImpl& section) {
  std::vector<std::shared_ptr<Queue>> queues;
  {
    std::lock_guard lock(mu_);
    // Works on a copy so the lock is not held during the walk.
    queues = taskChannels_;
  }
  const bool onRecover = section.GetWhen() == kOnRecover;
  const auto now = clock_->WallNow();
  for (const auto& instance : instances.GetInstances()) {
    if (!instance || OutOfService(*instance)) continue;
    if (onRecover && !BreakerOpen(registry_, *instance)) continue;
    auto lv = lr::GetInstanceLocalValue(registry_, *instance);
    if (!lv) continue;
    // Skips a state that is too young: with an interval of 10s, one that started 4s ago waits and
    // one of exactly 10s is due. An instance without a state is due at once.
    if (auto last = lv->GetOutlierDetectorStatus(); last && now - last->GetStartTime() < section.GetInterval()) continue;
    // Comes after the other checks, since a skip past this point would have to take the mark back.
    if (!lv->ToDetecting()) continue;
    bool queued = false;
    for (size_t i = 0; i < queues.size() && !queued; ++i) {
      // The running index spreads instances over the queues: with 3 queues and a counter at 4,
      // index 5 picks queue 2, and if that is full, index 6 picks queue 0. Without queues the loop
      // body never runs, so there is no division by zero.
      const uint64_t index = taskIndex_.fetch_add(1, std::memory_order_relaxed) + 1;
      queued = cx_common::TrySend(*queues[index % queues.size()], instance);
    }
    // Every attempt was refused or there are no workers; taking back the mark lets a later beat
    // try again.
    if (!queued) lv->UnDetecting();
  }
}

cx_common::Status OutlierDetectCallBack::processOutlierDetection(const model::ServiceKey& key,
                                                                 const model::InstancePtr& instance) {
  // Tested here too because the method is public and can be called without the walk.
  if (!instance || OutOfService(*instance)) return cx_common::Ok();
  std::string policy = outlierDetectionConfig_->GetWhen();
  if (const auto* entry = wholeConfig_->GetConsumer()->GetServiceSpecific(key.Namespace, key.Service)) {
    if (const auto* own = entry->GetHealthCheck()) policy = own->GetWhen();
  }
  // With a breaker that is not open only "always" leads to a probe; any policy other than that
  // behaves like "on-recover" here.
  if (!BreakerOpen(registry_, *instance) && policy != kAlways) return cx_common::Ok();
  auto own = serviceSpecificDetectionChain_.find(key);
  const DetectorChain& chain = own == serviceSpecificDetectionChain_.end() ? outlierDetectionChain_ : own->second;
  auto result = doOutlierDetectionInstance(instance, chain);
  // An empty chain or a detector without a result gives no time, so the current one is used and
  // the state becomes Dead. This time is the start time from which the walk measures the interval.
  const auto at = result ? result->GetDetectTime() : clock_->WallNow();
  const auto status =
      result && result->GetRetStatus() == model::RetSuccess ? model::DetectorStatus::Healthy : model::DetectorStatus::Dead;

  lr::ServiceUpdateRequest request;
  request.ServiceKey = key;
  lr::InstanceProperties property;
  property.Service = std::make_shared<const model::ServiceKey>(key);
  property.ID = instance->GetId();
  property.Properties.emplace(std::string(lr::PropertyOutlierDetectorStatus),
                              model::OutlierDetectorStatusPtr(std::make_shared<outlierDetectorStatus>(status, at)));
  request.Properties.push_back(std::move(property));
  if (auto* l = DetectLog()) l->Infof("[OutlierDetection] detect UpdateRequest, request is {}", cbcheck::RequestText(&request));
  // The registry's status goes back to the caller; in a worker the loop logs a failure and carries
  // on.
  return registry_->UpdateInstances(request);
}

}  // namespace vestrel::flow::detect

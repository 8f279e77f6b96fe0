/*
 * Turns a rate-limit rule and a request's labels into a counting window, and keeps the windows of
 * global rules in step with a remote quota server. A set maps rule revisions to containers, a
 * container maps labels to window IDs, and the cache holds the windows behind those IDs, so an ID
 * can outlast its window. On a request the shaping bucket decides first, and the future then
 * carries the allocating bucket. A status moving from Created through Initializing to Initialized
 * steers the periodic task, which sends init requests or usage reports, and the server's answers
 * set the remote quota.
 */
#include "vestrel/pkg/flow/quota/window.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "framework/cx_common/clock.h"
#include "metric/v2/ratelimit_v2.pb.h"
#include "v1/model/ratelimit.pb.h"
#include "vestrel/pkg/algorithm/algorithm.h"
#include "vestrel/pkg/flow/quota/assistant.h"
#include "vestrel/pkg/log/log.h"
#include "vestrel/pkg/model/duration.h"
#include "vestrel/pkg/model/value_context.h"
#include "vestrel/pkg/plugin/plugin.h"

namespace vestrel::flow::quota {

namespace {

namespace v1 = ::api::v1::model;
namespace v2 = ::vestrel::metric::v2;
using plugin::serverconnector::RemoteWindowPtr;

// Window IDs are unique in the process: the connector and the reporters key windows by them.
std::atomic<uint64_t> windowIDCounter{0};

// Integer division drops what is below a millisecond: 1 s and 500,000,000 ns give 1500, while
// 999,999 ns alone gives 0.
int64_t DurationMilli(const google::protobuf::Duration& d) { return d.seconds() * 1000 + d.nanos() / 1'000'000; }

// Decides how a rule's windows are filed: with a regex label there is one window per label text,
// without one a single main window serves the rule.
bool HasRegexLabel(const v1::Rule& rule) {
  return std::any_of(rule.labels().begin(), rule.labels().end(),
                     [](const auto& kv) { return kv.second.type() == v1::MatchString::REGEX; });
}

std::string MilliText(std::chrono::milliseconds d) { return model::DurationText(d); }

}  // namespace

// The wait is cut to whole milliseconds, so a queue time of 1,999,999 ns moves the deadline by 1
// ms; zero or a negative time means no wait.
cx_common::TimePoint QueueDeadline(cx_common::TimePoint now, std::chrono::nanoseconds queueTime) {
  if (queueTime <= std::chrono::nanoseconds::zero()) return now;
  return now + std::chrono::duration_cast<std::chrono::milliseconds>(queueTime);
}

// An interval outside the allowed range is replaced by the default, not clamped to the nearer
// bound.
int64_t ReportIntervalMilli(const v1::Rule& rule) {
  if (!rule.has_report() || !rule.report().has_interval()) return defaultReportInterval;
  const int64_t ms = DurationMilli(rule.report().interval());
  if (ms < defaultMinReportInterval || ms > defaultMaxReportInterval) return defaultReportInterval;
  return ms;
}

// Builds the label part of the window key, so two requests share a window exactly when this text
// is equal. For a regex label `method` with pattern `get.*` and a request value `getUser`, the
// part is `method:get.*` when the rule combines, which puts all matching values in one window, and
// `method:getUser` when it does not.
std::string CommonRateLimitRequest::FormatLabelToStr(const v1::Rule& rule) const {
  if (Labels.empty()) return {};
  const bool combine = rule.regex_combine().value();
  std::vector<std::string> parts;
  parts.reserve(static_cast<size_t>(rule.labels().size()));
  for (const auto& [key, match] : rule.labels()) {
    std::string part = key + ":";
    if (match.type() == v1::MatchString::REGEX && combine) {
      // The pattern itself stands in for the value, so the request's own value no longer splits
      // the count.
      part += match.value().value();
    } else if (auto it = Labels.find(key); it != Labels.end()) {
      part += it->second;
    }
    // A label the request lacks still adds its part, as `key:` with nothing after it.
    parts.push_back(std::move(part));
  }
  // Protobuf maps iterate in no fixed order; without the sort the same labels could give different
  // keys and so different windows.
  std::sort(parts.begin(), parts.end());
  return fmt::format("{}", fmt::join(parts, "|"));
}

// ---- window -----------------------------------------------------------------

RateLimitWindowImpl::RateLimitWindowImpl(Token, uint64_t id, std::shared_ptr<RateLimitWindowSet> set,
                                         std::shared_ptr<const v1::Rule> rule, std::string labels)
    : ID(id),
      WindowSet(std::move(set)),
      SvcKey{rule->namespace_().value(), rule->service().value()},
      Labels(std::move(labels)),
      Rule(std::move(rule)) {
  // The key reads `service#namespace`, or `service#namespace#labels` when there are labels. The
  // hash is taken from the finished key, since Sender() passes it on to choose a message sender.
  uniqueKey_ = SvcKey.Service + "#" + SvcKey.Namespace;
  if (!Labels.empty()) uniqueKey_ += "#" + Labels;
  hashValue_ = algorithm::HashStr(uniqueKey_);
}

RateLimitWindowImpl::~RateLimitWindowImpl() = default;

// The window shares ownership of its set, but the set was given a plain pointer to the assistant,
// so the assistant has to outlive the windows.
FlowQuotaAssistant& RateLimitWindowImpl::Assistant() const { return *WindowSet->flowAssistant; }
model::Engine* RateLimitWindowImpl::GetEngine() const { return Assistant().Engine(); }
plugin::serverconnector::AsyncRateLimitConnector* RateLimitWindowImpl::AsyncRateLimitConnector() const {
  return Assistant().Connector();
}
int64_t RateLimitWindowImpl::NowMilli() const { return Assistant().NowMilli(); }

// Returns a pointer into the window's own map, or nullptr when nothing is stored under that plugin
// index.
const std::any* RateLimitWindowImpl::GetPluginData(int32_t pluginIndex) const {
  auto it = pluginData_.find(pluginIndex);
  return it == pluginData_.end() ? nullptr : &it->second;
}

// Deleted is final: the loop gives up as soon as it sees it, so a late server answer or task tick
// cannot revive a deleted window. A failed exchange reloads `cur`, which repeats the check against
// the newest status.
void RateLimitWindowImpl::SetStatus(int64_t status) {
  int64_t cur = status_.load(std::memory_order_acquire);
  while (cur != Deleted && !status_.compare_exchange_weak(cur, status, std::memory_order_acq_rel)) {
  }
}

// Moves the status only if it is still `from`, so among racing callers one gets true.
bool RateLimitWindowImpl::CasStatus(int64_t from, int64_t to) {
  return status_.compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

// Follows the rule's type, not configMode_: a global rule that has fallen back to local buckets is
// still reported as global.
LimitMode RateLimitWindowImpl::ShapingMode() const {
  return Rule->type() == v1::Rule::LOCAL ? LimitLocalMode : LimitGlobalMode;
}

// Settles once, at creation, whether the window talks to a server. GetMessageHandler, Init and the
// remote calls rely on the result, and global mode implies a non-null connector.
void RateLimitWindowImpl::BuildRemoteConfigMode() {
  if (Rule->type() == v1::Rule::LOCAL) {
    configMode_ = model::ConfigQuotaLocalMode;
    return;
  }
  remoteCluster_ = {Rule->cluster().namespace_().value(), Rule->cluster().service().value()};
  const model::ServiceKey& byConfig = Assistant().RemoteClusterByConfig();
  // The configured cluster replaces the rule's as a pair, never by halves: a rule naming only a
  // service, with `a`/`b` configured, ends up with `a`/`b`. A configured cluster that is itself
  // incomplete is ignored.
  if ((remoteCluster_.Namespace.empty() || remoteCluster_.Service.empty()) && !byConfig.Namespace.empty() &&
      !byConfig.Service.empty()) {
    remoteCluster_ = byConfig;
  }
  // Without a cluster (or without a connector to reach one) the buckets serve the rule from
  // their local share.
  const bool reachable = !remoteCluster_.Namespace.empty() && !remoteCluster_.Service.empty() &&
                         AsyncRateLimitConnector() != nullptr;
  configMode_ = reachable ? model::ConfigQuotaGlobalMode : model::ConfigQuotaLocalMode;
}

// The exchange from Created lets one caller through, so the window is handed to the task once. A
// local window is ready at once; a global one stays Initializing until the server's answer reaches
// OnInitResponse.
void RateLimitWindowImpl::Init() {
  if (!CasStatus(Created, Initializing)) return;
  if (configMode_ == model::ConfigQuotaLocalMode) {
    SetStatus(Initialized);
    return;
  }
  schedule::TaskValues* values = Assistant().TaskValues();
  if (values == nullptr) return;
  values->Start();
  // The ID as text is the task key, and the shared pointer keeps the window alive while the task
  // holds it.
  values->AddValue(std::to_string(ID), shared_from_this());
}

// Asks the shaping bucket and answers in one of three ways: its error is passed on, a limited
// request gets a future that already holds the response and has no allocator, and an accepted one
// gets a future without a response that carries the allocator. The deadline is now, plus any queue
// time. The allocator pointer shares the window's reference count but points at the allocating
// bucket.
cx_common::Result<std::pair<model::QuotaFutureImplPtr, cx_common::TimePoint>> RateLimitWindowImpl::AllocateQuota(
    uint32_t amount) {
  // Stamped before the bucket is asked, so limited and failed requests also keep the window from
  // expiring.
  lastAccessTimeMilli_.store(NowMilli(), std::memory_order_release);
  cx_common::Result<plugin::ratelimiter::QuotaResult> shaped = trafficShapingBucket_->GetQuota(amount);
  // The futures wait on the process's steady clock, whatever clock the window counts with.
  cx_common::TimePoint deadline = cx_common::SystemClock()->Now();
  if (!shaped) return std::unexpected(shaped.error());
  if (shaped->Code == model::QuotaResultLimited) {
    RateLimitGauge gauge;
    gauge.Window = this;
    gauge.Type = TrafficShapingLimited;
    gauge.LimitModeType = ShapingMode();
    gauge.Amount = amount;
    ReportGauge(gauge, this);
    auto resp = std::make_shared<model::QuotaResponse>();
    resp->Code = model::QuotaResultLimited;
    resp->Info = shaped->Info;
    return std::pair{model::NewQuotaFuture(std::move(resp), deadline, nullptr, amount), deadline};
  }
  deadline = QueueDeadline(deadline, shaped->QueueTime);
  // The allocator keeps the window alive for as long as a caller holds its future.
  model::QuotaAllocatorPtr allocator(shared_from_this(), allocatingBucket_.get());
  return std::pair{model::NewQuotaFuture(nullptr, deadline, std::move(allocator), amount), deadline};
}

// The comparison is strict: with an expire duration of 61,000 ms a window idle for 61,000 ms
// stays, and at 61,001 ms it has expired.
bool RateLimitWindowImpl::Expired(int64_t nowMilli) const {
  const int64_t last = GetLastAccessTimeMilli();
  if (nowMilli - last <= expireDuration_.count()) return false;
  Assistant().BaseLog().Infof("[RateLimit]window {} of id {} has been expired, nowMilli {}, lastAccessMilli {}",
                              uniqueKey_, ID, nowMilli, last);
  return true;
}

// A local window has nothing to sync and always passes. For a global one, Process renews the sync
// time before it contacts the server, so a recent time shows that the task is running, not that
// the server has answered.
bool RateLimitWindowImpl::CheckSyncStatus() const {
  if (configMode_ == model::ConfigQuotaLocalMode) return true;
  return NowMilli() - GetLastSyncTimeMilli() < SyncTimeout;
}

// Must be called in global mode only, as it uses the connector unchecked; both callers test the
// mode first.
cx_common::Result<plugin::serverconnector::RateLimitMsgSenderPtr> RateLimitWindowImpl::Sender() const {
  return AsyncRateLimitConnector()->GetMessageSender(remoteCluster_, hashValue_);
}

// Starts the handshake and does not wait for it: Ok means the request was handed to the sender, or
// that the window is not global. The window becomes Initialized later, in OnInitResponse.
cx_common::Status RateLimitWindowImpl::DoAsyncRemoteInit() {
  Assistant().NetworkLog().Infof("[RateLimit]start to init window: {}", uniqueKey_);
  if (Rule->type() == v1::Rule::LOCAL || configMode_ != model::ConfigQuotaGlobalMode) return cx_common::Ok();
  RemoteWindowPtr self = shared_from_this();
  // The old handler is dropped before a sender is fetched, and the new one is set up before the
  // request goes out, so it is in place when the answer arrives.
  AsyncRateLimitConnector()->ResetMessageHandler(self);
  auto sender = Sender();
  if (!sender) {
    Assistant().BaseLog().Errorf("fail to call RateLimitService.GetMessageSender, service {}, error is {}",
                                 remoteCluster_.String(), sender.error().Message());
    return std::unexpected(sender.error());
  }
  (*sender)->SetupMessageHandler(self);
  allocatingBucket_->UpdateTimeDiff((*sender)->AdjustTime());
  // A failed send is logged by the connector, which closes the stream; the task sees it later.
  (void)(*sender)->SendInitRequest(InitializeRequest(), self);
  return cx_common::Ok();
}

// Declares one total for each token bucket, so the server learns every duration the rule limits.
v2::RateLimitInitRequest RateLimitWindowImpl::InitializeRequest() const {
  v2::RateLimitInitRequest req;
  if (model::ValueContext* ctx = Assistant().ValueCtx(); ctx != nullptr) req.set_clientid(ctx->GetClientId());
  req.mutable_target()->set_namespace_(SvcKey.Namespace);
  req.mutable_target()->set_service(SvcKey.Service);
  req.mutable_target()->set_labels(Labels);
  for (const auto& bucket : allocatingBucket_->GetTokenBuckets()) {
    v2::QuotaTotal* total = req.add_totals();
    // The servers read the rule's amount mode as it stands; the enum is open.
    total->set_mode(static_cast<v2::QuotaMode>(Rule->amount_mode()));
    // The init request states durations in seconds, whereas the usage reports key them by
    // milliseconds.
    total->set_duration(bucket->ValidDurationSecond());
    total->set_maxamount(bucket->RuleTokenAmount());
  }
  return req;
}

// Reports the usage since it was last read. An error goes back to Process, which sets the status
// to Initializing so that a later tick starts the handshake again.
cx_common::Status RateLimitWindowImpl::DoAsyncRemoteAcquire() {
  if (Rule->type() == v1::Rule::LOCAL || configMode_ != model::ConfigQuotaGlobalMode) return cx_common::Ok();
  RemoteWindowPtr self = shared_from_this();
  auto sender = Sender();
  if (!sender) {
    AsyncRateLimitConnector()->ResetMessageHandler(self);
    return std::unexpected(sender.error());
  }
  // The sender may be a new one that does not know this window, so the handshake is repeated on it
  // before any usage is read or sent.
  if (!(*sender)->HasInitialized(self)) {
    SetStatus(Initializing);
    return DoAsyncRemoteInit();
  }
  allocatingBucket_->UpdateTimeDiff((*sender)->AdjustTime());
  UsageInfo usage = allocatingBucket_->GetQuotaUsed(NowMilli());
  plugin::serverconnector::ClientRateLimitReportRequest req;
  req.Service = SvcKey.Service;
  req.Namespace = SvcKey.Namespace;
  req.Labels = Labels;
  req.Timestamp = usage.CurTimeMilli;
  for (const auto& bucket : allocatingBucket_->GetTokenBuckets()) {
    const DurationKey d(bucket->ValidDurationMilli());
    // The index operator creates the entry, so an idle bucket is reported too. With buckets of 1 s
    // and 60 s and usage only for the first, the report holds both keys, 1000 and 60000, the
    // second with its default counts.
    plugin::serverconnector::QuotaSum& sum = req.QuotaUsed[d];
    if (auto it = usage.Passed.find(d); it != usage.Passed.end()) sum.Used = it->second;
    if (auto it = usage.Limited.find(d); it != usage.Limited.end()) sum.Limited = it->second;
  }
  cx_common::Status sent = (*sender)->SendReportRequest(req, self);
  if (!sent) {
    Assistant().BaseLog().Errorf("fail to call RateLimitService.Acquire, service {}, labels {}, error is {}",
                                 SvcKey.String(), Labels, sent.error().Message());
  }
  return sent;
}

// Called with the counter of a single duration. The first call makes the window Initialized, and
// later ones only store their quota; on a deleted window SetStatus changes nothing.
void RateLimitWindowImpl::OnInitResponse(const v2::QuotaCounter& counter,
                                         plugin::serverconnector::LimitDuration duration, int64_t serverTimeMilli) {
  SetStatus(Initialized);
  Assistant().BaseLog().Infof("[RateLimit]window {} changed to initialized", uniqueKey_);
  allocatingBucket_->SetRemoteQuota(
      RemoteQuotaResult{counter.left(), counter.clientcount(), serverTimeMilli, duration.count()});
}

// Leaves the status alone and only passes the remaining quota and client count to the bucket of
// that duration.
void RateLimitWindowImpl::OnReportResponse(const v2::QuotaLeft& left, plugin::serverconnector::LimitDuration duration,
                                           int64_t serverTimeMilli) {
  allocatingBucket_->SetRemoteQuota(RemoteQuotaResult{left.left(), left.clientcount(), serverTimeMilli, duration.count()});
}

// Matters only to local rules whose amount is averaged over the instances. A count of 0 is
// ignored, so the last known share stays in force.
void RateLimitWindowImpl::OnInstancesChanged(uint32_t count) {
  if (Rule->amount_mode() != v1::Rule::INSTANCE_AVERAGE || Rule->type() != v1::Rule::LOCAL) return;
  uint32_t old = instanceCount_.load(std::memory_order_acquire);
  if (count == old || count == 0 || old == 0) return;
  // Of several callers that saw the same old count, one wins and informs both buckets; the others
  // drop out.
  if (!instanceCount_.compare_exchange_strong(old, count, std::memory_order_acq_rel)) return;
  allocatingBucket_->OnInstancesChanged(count);
  trafficShapingBucket_->OnInstancesChanged(count);
}

// Orders windows by rule revision alone, so two windows of one rule with different labels compare
// equal. The string result is reduced to -1, 0 or 1, and a value of another type gives 1.
int RateLimitWindowImpl::CompareTo(const schedule::TaskValue& other) const {
  const auto* w = dynamic_cast<const RateLimitWindowImpl*>(&other);
  if (w == nullptr) return 1;
  const int c = Rule->revision().value().compare(w->Rule->revision().value());
  return c == 0 ? 0 : (c < 0 ? -1 : 1);
}

// Builds the window completely before anyone can look it up. Each failure returns early, and the
// half-built window goes away with its last pointer, leaving just a gap in the IDs.
cx_common::Result<RateLimitWindowPtr> NewRateLimitWindow(const std::shared_ptr<RateLimitWindowSet>& set,
                                                         const std::shared_ptr<const v1::Rule>& rule,
                                                         const CommonRateLimitRequest& request,
                                                         const std::string& labels) {
  FlowQuotaAssistant& assistant = *set->flowAssistant;
  // The counter's old value plus one makes the first ID 1, which leaves 0 free to mean "no window"
  // in the containers and lookups.
  const uint64_t id = windowIDCounter.fetch_add(1, std::memory_order_acq_rel) + 1;
  auto window = std::make_shared<RateLimitWindowImpl>(RateLimitWindowImpl::Token{}, id, set, rule, labels);

  int64_t longest = 0;
  // The longest period sets the lifetime: amounts over 1 s and 60 s give 60,000 ms plus the expire
  // factor, so an idle window is not dropped while its longest period still counts.
  for (const v1::Amount& amount : rule->amounts()) longest = std::max(longest, DurationMilli(amount.validduration()));
  window->expireDuration_ = std::chrono::milliseconds(longest) + assistant.ExpireFactor();
  // Set before the buckets are made because InitQuota reads it; the floor of 1 covers a request
  // with no known instances.
  window->instanceCount_.store(std::max<uint32_t>(1, request.Criteria.InstCount), std::memory_order_release);

  if (assistant.Supplier() == nullptr) {
    return std::unexpected(model::NewSDKError(model::ErrCodePluginError, std::nullopt,
                                              "no plugins to find rateLimiter {}", rule->action().value()));
  }
  auto found = assistant.Supplier()->GetPlugin(model::TypeRateLimiter, rule->action().value());
  if (!found) return std::unexpected(found.error());
  auto* limiter = dynamic_cast<plugin::ratelimiter::ServiceRateLimiter*>(*found);
  if (limiter == nullptr) {
    return std::unexpected(model::NewSDKError(model::ErrCodePluginError, std::nullopt, "plugin {} is no rateLimiter",
                                              rule->action().value()));
  }
  auto bucket = limiter->InitQuota(plugin::ratelimiter::InitCriteria{rule.get(), window->InstanceCount()});
  if (!bucket) return std::unexpected(bucket.error());
  window->trafficShapingBucket_ = std::move(*bucket);

  // The bucket gets a plain pointer to the window, which owns the bucket; a shared pointer here
  // would form a cycle and keep both alive.
  auto allocating = NewRemoteAwareQpsBucket(window.get(), assistant.DegradeWithTotalToken(),
                                            BucketEnv{assistant.Clock(), &assistant.BaseLog()});
  if (!allocating) return std::unexpected(allocating.error());
  window->allocatingBucket_ = std::move(*allocating);

  const int64_t now = assistant.NowMilli();
  window->lastWindowSyncTimeMill_.store(now, std::memory_order_release);
  // Has to run before the next check, which reads the mode it sets.
  window->BuildRemoteConfigMode();
  if (rule->type() == v1::Rule::GLOBAL && window->configMode_ == model::ConfigQuotaGlobalMode) {
    window->communicationRecord_ = assistant.Connector()->GetMessageHandler(window);
  }
  model::PluginEvent created{model::OnRateLimitWindowCreated, window};
  for (const model::PluginEventHandler& h : assistant.Supplier()->GetEventSubscribers(model::OnRateLimitWindowCreated)) {
    // Subscribers see a window with both buckets in place but not yet in the cache, and their
    // results are ignored.
    if (h.Callback) (void)h.Callback(created);
  }
  // Gives a window that has not served a request a full lifetime instead of one that looks long
  // expired.
  window->lastAccessTimeMilli_.store(now, std::memory_order_release);
  return window;
}

// ---- container and set ------------------------------------------------------

uint64_t WindowContainer::GetWindowID(bool hasRegex, const std::string& labels) const {
  std::shared_lock lock(UpdateMutex);
  // Without a regex label the labels play no part in the lookup. The result is 0 when no window
  // has been filed.
  if (!hasRegex) return MainWindow;
  auto it = WindowByLabel.find(labels);
  return it == WindowByLabel.end() ? 0 : it->second;
}

// Copies the IDs under the lock and asks the cache after releasing it. IDs whose window is gone
// are left out.
std::vector<RateLimitWindowPtr> WindowContainer::GetRateLimitWindows() const {
  std::vector<uint64_t> ids;
  {
    std::shared_lock lock(UpdateMutex);
    if (MainWindow != 0) {
      ids.push_back(MainWindow);
    } else {
      for (const auto& [labels, id] : WindowByLabel) ids.push_back(id);
    }
  }
  std::vector<RateLimitWindowPtr> out;
  // The container refers back to its set weakly, so the two do not keep each other alive; once the
  // set is gone the list is empty.
  auto set = WindowSet.lock();
  if (set == nullptr) return out;
  for (uint64_t id : ids) {
    if (auto w = set->GetRateWindowByID(id)) out.push_back(std::move(w));
  }
  return out;
}

RateLimitWindowSet::RateLimitWindowSet(FlowQuotaAssistant* assistant, int64_t nowMilli)
    : flowAssistant(assistant), lastPurgeTimeMilli(nowMilli) {}

// Requires the set to be owned by a shared_ptr, or the container's back reference would be empty.
std::shared_ptr<WindowContainer> RateLimitWindowSet::NewWindowContainer() {
  return std::make_shared<WindowContainer>(weak_from_this());
}

size_t RateLimitWindowSet::ContainerCount() const {
  std::shared_lock lock(updateMutex);
  return windowByRule.size();
}

// Called from request lookups and from the task, yet sweeps at most once per interval. With a last
// purge at 10,000 and an interval of 5,000, a call at 14,999 returns; of two calls at 15,000 the
// exchange lets one sweep.
void RateLimitWindowSet::PurgeWindows(int64_t nowMilli) {
  int64_t last = lastPurgeTimeMilli.load(std::memory_order_acquire);
  if (nowMilli - last < flowAssistant->PurgeIntervalMilli()) return;
  if (!lastPurgeTimeMilli.compare_exchange_strong(last, nowMilli, std::memory_order_acq_rel)) return;
  flowAssistant->Cache().RemoveExpiredElement();
}

// ID 0 is the normal "none" and gives nullptr silently; any other ID the cache cannot supply is
// logged first.
RateLimitWindowPtr RateLimitWindowSet::GetRateWindowByID(uint64_t id) const {
  if (id == 0) return nullptr;
  auto got = flowAssistant->Cache().Get(id);
  if (!got) {
    flowAssistant->BaseLog().Errorf("fail to get window of id {}, err:{}", id, got.error().Message());
    return nullptr;
  }
  return *got;
}

RateLimitWindowPtr RateLimitWindowSet::GetRateLimitWindow(const v1::Rule& rule, const std::string& labels) {
  // Purging first keeps the lookup below from returning a window this sweep removes.
  PurgeWindows(flowAssistant->NowMilli());
  std::shared_ptr<WindowContainer> container;
  {
    std::shared_lock lock(updateMutex);
    auto it = windowByRule.find(rule.revision().value());
    if (it == windowByRule.end()) return nullptr;
    // The copied pointer keeps the container valid after the set's lock is released, even if the
    // rule is deleted meanwhile.
    container = it->second;
  }
  uint64_t id = 0;
  {
    std::shared_lock lock(container->UpdateMutex);
    // The main window wins whatever the labels are; they count only when there is none, as with
    // regex rules.
    id = container->MainWindow;
    if (id == 0) {
      auto it = container->WindowByLabel.find(labels);
      if (it != container->WindowByLabel.end()) id = it->second;
    }
  }
  return GetRateWindowByID(id);
}

cx_common::Result<RateLimitWindowPtr> RateLimitWindowSet::AddRateLimitWindow(
    const CommonRateLimitRequest& request, const std::shared_ptr<const v1::Rule>& rule, const std::string& labels) {
  const bool hasRegex = HasRegexLabel(*rule);
  // Held from the check to the publication, so racing requests for one key cannot both create a
  // window. Plugins and creation subscribers run under it through NewRateLimitWindow, so they must
  // not call set methods that take this mutex.
  std::unique_lock lock(updateMutex);
  std::shared_ptr<WindowContainer>& slot = windowByRule[rule->revision().value()];
  if (slot == nullptr) slot = NewWindowContainer();
  std::shared_ptr<WindowContainer> container = slot;
  // Checks again under the lock, since another caller may have added the window. An ID whose
  // window has left the cache falls through, and its entry is overwritten below.
  if (const uint64_t id = container->GetWindowID(hasRegex, labels); id != 0) {
    if (auto got = flowAssistant->Cache().Get(id)) return *got;
  }
  auto made = NewRateLimitWindow(shared_from_this(), rule, request, labels);
  if (!made) return std::unexpected(made.error());
  RateLimitWindowPtr window = std::move(*made);
  // Set before the window is published, because AfterWindowDeleted finds the container through it.
  window->container_ = container;
  {
    std::unique_lock clock(container->UpdateMutex);
    if (hasRegex) {
      container->WindowByLabel[labels] = window->ID;
      flowAssistant->BaseLog().Infof("regex container: {}, flatLabels: {}, id: {}", fmt::ptr(container.get()), labels,
                                     window->ID);
    } else {
      container->MainWindow = window->ID;
      flowAssistant->BaseLog().Infof("main container: {}, flatLabels: {}, id: {}", fmt::ptr(container.get()), labels,
                                     window->ID);
    }
  }
  flowAssistant->AddWindowCount();
  flowAssistant->Cache().Set(window->ID, window);
  flowAssistant->BaseLog().Infof("[RateLimit]set window, id: {}, key: {}, expire: {}", window->ID,
                                 window->GetUniqueKey(), MilliText(window->ExpireDuration()));
  return window;
}

// The containers are copied first, so the set's lock is not held while each container is locked
// and the cache is queried.
std::vector<RateLimitWindowPtr> RateLimitWindowSet::GetRateLimitWindows() const {
  std::vector<std::shared_ptr<WindowContainer>> containers;
  {
    std::shared_lock lock(updateMutex);
    containers.reserve(windowByRule.size());
    for (const auto& [revision, c] : windowByRule) containers.push_back(c);
  }
  std::vector<RateLimitWindowPtr> out;
  for (const auto& c : containers) {
    auto windows = c->GetRateLimitWindows();
    out.insert(out.end(), windows.begin(), windows.end());
  }
  return out;
}

void RateLimitWindowSet::OnServiceUpdated(const model::ServiceEventObject& event) {
  if (event.SvcEventKey.Type != model::EventRateLimiting) return;
  // The event may carry the diff by value or behind a shared pointer. The pointer form of any_cast
  // yields nullptr on a type mismatch instead of throwing, so both can be tried.
  const model::RateLimitDiffInfo* diff = std::any_cast<model::RateLimitDiffInfo>(&event.DiffInfo);
  if (diff == nullptr) {
    if (const auto* p = std::any_cast<std::shared_ptr<const model::RateLimitDiffInfo>>(&event.DiffInfo)) diff = p->get();
  }
  if (diff == nullptr) return;
  std::unique_lock lock(updateMutex);
  for (const auto& [id, revision] : diff->DeletedRules) DeleteContainerLocked(revision);
  // An updated rule loses only its old revision here; the container for the new one is made when a
  // request first adds a window.
  for (const auto& [id, change] : diff->UpdatedRules) DeleteContainerLocked(change.OldRevision);
}

// The caller must hold updateMutex exclusively, as windowByRule is changed here.
void RateLimitWindowSet::DeleteContainerLocked(const std::string& revision) {
  auto it = windowByRule.find(revision);
  if (it == windowByRule.end()) return;
  std::shared_ptr<WindowContainer> container = it->second;
  // Marked before the windows are removed, so AfterWindowDeleted leaves this container's labels
  // alone. The local pointer keeps the container alive past the erase.
  container->Deleted.store(1, std::memory_order_release);
  windowByRule.erase(it);
  flowAssistant->BaseLog().Infof("[RateLimit]container {} has deleted", revision);
  std::vector<uint64_t> ids;
  {
    std::shared_lock clock(container->UpdateMutex);
    if (container->MainWindow != 0) ids.push_back(container->MainWindow);
    for (const auto& [labels, id] : container->WindowByLabel) ids.push_back(id);
  }
  for (uint64_t id : ids) {
    RateLimitWindowPtr window = GetRateWindowByID(id);
    if (window == nullptr) continue;
    if (flowAssistant->Cache().Remove(id)) {
      flowAssistant->BaseLog().Infof("[RateLimit]container main window {} has deleted", window->GetUniqueKey());
    }
  }
}

// Clears the label entry only if it still names this window: when window 7 has already replaced
// window 5 under the same labels, deleting 5 must not unlink 7. The deletion is reported in either
// case.
void RateLimitWindowSet::AfterWindowDeleted(const RateLimitWindowImpl& window) {
  const std::shared_ptr<WindowContainer>& container = window.Container();
  if (container != nullptr && container->Deleted.load(std::memory_order_acquire) == 0) {
    std::unique_lock lock(container->UpdateMutex);
    // A stale main ID is left: the next add replaces it.
    if (auto it = container->WindowByLabel.find(window.Labels);
        it != container->WindowByLabel.end() && it->second == window.ID) {
      flowAssistant->BaseLog().Infof("delete label: {}, id: {}", window.Labels, window.ID);
      container->WindowByLabel.erase(it);
    }
  }
  RateLimitGauge gauge;
  gauge.Window = &window;
  gauge.Type = WindowDeleted;
  ReportGauge(gauge, &window);
}

// ---- the task "quota-metric" ---------------------------------------------------

schedule::TaskResult RemoteQuotaCallBack::Process(const schedule::TaskKey&, const schedule::TaskValuePtr& value,
                                                  std::optional<cx_common::TimePoint> lastProcessTime) {
  // The task hands out its values as const, but a tick changes the window's status and sync time,
  // so the const is cast away.
  auto window = std::const_pointer_cast<RateLimitWindowImpl>(
      std::dynamic_pointer_cast<const RateLimitWindowImpl>(value));
  if (window == nullptr) return schedule::TERMINATE;
  const int64_t interval = ReportIntervalMilli(*window->Rule);
  const int64_t now = assistant_->NowMilli();
  // Only settled windows are paced by the report interval: 60 ms after the last run with an
  // interval of 100 ms gives SKIP, while a window still Initializing goes on at each tick.
  if (lastProcessTime.has_value() && window->GetStatus() != Initializing) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(assistant_->Clock()->Now() -
                                                                             *lastProcessTime);
    if (since.count() < interval) return schedule::SKIP;
  }
  window->WindowSet->PurgeWindows(now);
  // The purge just above may have removed this very window; ending the task here also releases the
  // task's hold on it.
  if (!assistant_->Cache().Has(window->ID)) {
    assistant_->BaseLog().Infof("[RateLimit]window {} of id {} deleted, start terminate task", window->GetUniqueKey(),
                                window->ID);
    return schedule::TERMINATE;
  }
  window->SetLastSyncTimeMilli(now);
  // An outstanding request ends the tick, so no second one is sent. A window needing
  // initialization is set back first, and the switch below reads the status afresh and starts the
  // handshake in this same tick.
  switch (assistant_->Connector()->CheckRemoteWindowStatus(window, now)) {
    case plugin::serverconnector::WaitingResponse:
      return schedule::CONTINUE;
    case plugin::serverconnector::NeedInitialization:
      window->SetStatus(Initializing);
      break;
    default:
      break;
  }
  switch (window->GetStatus()) {
    case Initializing:
      (void)window->DoAsyncRemoteInit();  // a failure is logged; the next tick tries again
      break;
    case Initialized:
      if (!window->DoAsyncRemoteAcquire()) window->SetStatus(Initializing);
      break;
    default:
      break;
  }
  return schedule::CONTINUE;
}

}  // namespace vestrel::flow::quota

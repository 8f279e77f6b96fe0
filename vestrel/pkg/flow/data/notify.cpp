/*
 * Waits for a group of notifiers under one deadline and gathers their errors. Wait registers a
 * callback per open notifier; the callbacks count down shared state under its mutex, and the last
 * one cancels the context on which the waiter sleeps. Errs and CombineSDKErrors then turn what the
 * notifiers carry into a map and into one error.
 */
#include "vestrel/pkg/flow/data/notify.h"

#include <utility>

#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/collected_error.h"

namespace vestrel::flow::data {

namespace {
using log::BaseLog;
}  // namespace

std::string ContextKey::String() const {
  return "{ServiceKey: " + ServiceKey.String() + ", Operation: " + Operation + "}";
}

CombineNotifyContext::CombineNotifyContext(model::ServiceKey svcKey, std::vector<SingleNotifyContext> notifiers)
    : svcKey_(std::move(svcKey)), notifiers_(std::move(notifiers)), shared_(std::make_shared<Shared>()) {
  shared_->waitCount = static_cast<int32_t>(notifiers_.size());
}

bool CombineNotifyContext::Wait(cx_common::Duration timeout, const cx_common::ClockPtr& clock) {
  const cx_common::ClockPtr c = cx_common::OrSystemClock(clock);
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->waitCount == 0) return false;
    BaseLog()->Debugf("notifiers of {} start to wait, rest {}", svcKey_.String(), shared_->waitCount);
  }
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  {
    std::lock_guard lock(shared_->mu);
    // Has to be in place before the first callback is registered, as a callback may run at once
    // and needs it when it is the last.
    shared_->wake = cancel;
  }
  struct Registered {
    const cx_common::Context* ctx;
    uint64_t id;
  };
  std::vector<Registered> callbacks;
  callbacks.reserve(notifiers_.size());
  for (const auto& n : notifiers_) {
    {
      std::lock_guard lock(shared_->mu);
      // Skips what an earlier Wait on this object has already counted off.
      if (shared_->doneContextKeys.contains(n.name.Operation)) continue;
    }
    const cx_common::ContextPtr& done = n.notifier->GetContext();
    // Runs at once when the notifier was signalled already, else on the thread that signals it.
    const uint64_t id = done->AfterDone([shared = shared_, name = n.name, svc = svcKey_] {
      cx_common::CancelFunc wake;
      int32_t rest = 0;
      {
        std::lock_guard lock(shared->mu);
        // Counts an operation once, by its name alone. The notifiers of one context therefore need
        // distinct operations: two alike would bring a count of 2 down only to 1, and the wait
        // would run to its time-out.
        if (!shared->doneContextKeys.insert(name.Operation).second) return;
        rest = --shared->waitCount;
        if (rest == 0) wake = shared->wake;
      }
      BaseLog()->Debugf("notifier {} of {} has been notified, rest {}", name.String(), svc.String(), rest);
      // Called after the mutex is released, because ending the context can set the waiter going,
      // and the waiter takes the same mutex.
      if (wake) wake();
    });
    if (id != 0) callbacks.push_back({done.get(), id});
  }
  bool pending = false;
  {
    std::lock_guard lock(shared_->mu);
    pending = shared_->waitCount > 0;
  }
  // Skipped when the callbacks run during registration have brought the count to 0.
  if (pending) c->SleepUntil(ctx, c->Now() + timeout);
  // Callbacks of notifiers still pending are withdrawn; one running now only touches the shared
  // state, which it holds itself.
  for (const auto& r : callbacks) r.ctx->StopAfterDone(r.id);
  cancel();
  std::lock_guard lock(shared_->mu);
  shared_->wake = nullptr;
  // Read again after the sleep, so a last signal that arrives just as the time runs out still
  // counts as success.
  return shared_->waitCount > 0;
}

std::map<ContextKey, cx_common::Error> CombineNotifyContext::Errs() const {
  std::map<ContextKey, cx_common::Error> errs;
  for (const auto& n : notifiers_) {
    // Values still loading are passed over, so after a time-out the map holds only failures
    // already reported.
    if (!n.notifier->GetContext()->Done()) continue;
    if (auto e = n.notifier->GetError()) errs.emplace(n.name, std::move(*e));
  }
  return errs;
}

cx_common::Error CombineSDKErrors(const std::map<ContextKey, cx_common::Error>& errs, model::Version version) {
  model::CollectedError all;
  // The map is sorted by key, so the same failures give the same order of entries.
  for (const auto& [key, err] : errs) {
    all.Append("SDKError for " + key.String() + ", detail is " + model::InVersion(err, version).Message());
  }
  return all.ToError().value_or(cx_common::Error("no error"));
}

}  // namespace vestrel::flow::data

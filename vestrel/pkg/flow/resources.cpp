// Cache-backed loading: what a record needs comes from the local registry, is loaded and awaited
// when missing, and at last comes from the persisted files.
#include <optional>
#include <utility>

#include "framework/cx_common/retry.h"
#include "vestrel/pkg/flow/engine.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/duration.h"
#include "vestrel/pkg/model/error.h"

namespace vestrel::flow {

using cx_common::Result;
using cx_common::Status;
namespace lr = plugin::localregistry;

namespace {

using log::BaseLog;

// Shares ownership with the registry value. A value of another type, or a null one, gives a null
// pointer instead of an error.
std::shared_ptr<const model::ServiceRule> AsRule(const lr::RegistryValuePtr& v) {
  return std::dynamic_pointer_cast<const model::ServiceRule>(v);
}

// Borrows the pointer only for the check. A null value or one that is not a ServiceRule counts as
// not coming from a file, so by itself it never causes a fresh load.
bool RuleFromFile(const lr::RegistryValuePtr& v) {
  const auto* rule = dynamic_cast<const model::ServiceRule*>(v.get());
  return rule != nullptr && rule->IsCacheLoaded();
}

// The notifiers of one attempt; none is made while nothing is pending, so a warm lookup
// allocates nothing here.
class Pending {
 public:
  // A failed load is passed back and leaves the list as it was. On success the notifier is stored
  // under the key and op together, so one service can wait for several kinds of value at once.
  Status Add(const model::ServiceKey& key, const char* op, Result<lr::NotifierPtr> notifier) {
    if (!notifier) return std::unexpected(std::move(notifier.error()));
    list_.push_back({data::ContextKey{key, op}, std::move(*notifier)});
    return cx_common::Ok();
  }
  // Moves the contexts out, so call it last, after any check with Empty().
  std::vector<data::SingleNotifyContext> Take() { return std::move(list_); }
  bool Empty() const { return list_.empty(); }

 private:
  std::vector<data::SingleNotifyContext> list_;
};

void LogScheduled(const model::ServiceKey& key, const char* op, bool mesh = false) {
  // Checked first so that the context text is not built when debug logging is off.
  if (!BaseLog()->IsLevelEnabled(log::DebugLog)) return;
  const std::string ctx = data::ContextKey{key, op}.String();
  if (mesh) {
    BaseLog()->Debugf("Mesh value not initialized, scheduled context {}", ctx);
  } else {
    BaseLog()->Debugf("value not initialized, scheduled context {}", ctx);
  }
}

// Copies the usable values into the request and, with `load`, asks for the others; the combined
// context over what must be awaited, or none.
Result<std::optional<data::CombineNotifyContext>> getAndLoadCacheValues(lr::LocalRegistry& registry,
                                                                        data::CacheValueQuery& request, bool load) {
  const model::ServiceKey& dst = request.GetDstService();
  const model::ServiceKey* src = request.GetSrcService();
  // A reference into the request: clearing a flag below marks that value as settled for later
  // tries and for tryGetServiceValuesFromCache too, so each round deals only with what is still
  // wanted.
  model::NotifyTrigger& trigger = request.GetNotifierTrigger();
  Pending pending;
  if (trigger.EnableDstInstances) {
    auto v = registry.GetInstances(dst, false, false);
    const bool initialized = v && v->IsInitialized();
    // Must be read before the value is moved into the request below, which leaves `v` empty.
    const bool fromFile = initialized && v->IsCacheLoaded();
    if (initialized) {
      request.SetDstInstances(std::move(v));
      trigger.EnableDstInstances = false;
    }
    // A value from a persisted file is used at once while a fresh answer is still asked for.
    if (load && (!initialized || fromFile)) {
      LogScheduled(dst, data::OpDstInstances);
      // For a value from a file the flag is already cleared, yet its notifier still joins the
      // wait. Example: instances from a file are the only need; the first try stores them and
      // waits once, the second finds the flag false, has nothing pending and succeeds.
      if (Status s = pending.Add(dst, data::OpDstInstances, registry.LoadInstances(dst)); !s) {
        return std::unexpected(std::move(s.error()));
      }
    }
  }
  // Serves both route rules. `flag` is taken by reference so that the trigger itself is cleared,
  // and `source` picks which side of the request receives the rule.
  auto rule = [&](bool& flag, const model::ServiceKey& key, const char* op, bool source) -> Status {
    if (!flag) return cx_common::Ok();
    auto v = registry.GetServiceRouteRule(key, false);
    const bool initialized = v && v->IsInitialized();
    const bool fromFile = initialized && RuleFromFile(v);
    if (initialized) {
      if (source) {
        request.SetSrcRoute(AsRule(v));
      } else {
        request.SetDstRoute(AsRule(v));
      }
      flag = false;
    }
    // Same policy as for instances: a rule read from a file is used now, but a newer one is still
    // requested and awaited.
    if (load && (!initialized || fromFile)) {
      LogScheduled(key, op);
      return pending.Add(key, op, registry.LoadServiceRouteRule(key));
    }
    return cx_common::Ok();
  };
  // Without a source service there is no key to look up, so the source route is passed over and
  // its flag stays as it was.
  if (src != nullptr) {
    if (Status s = rule(trigger.EnableSrcRoute, *src, data::OpSrcRoute, true); !s) return std::unexpected(s.error());
  }
  if (Status s = rule(trigger.EnableDstRoute, dst, data::OpDstRoute, false); !s) return std::unexpected(s.error());
  if (trigger.EnableDstRateLimit) {
    auto v = registry.GetServiceRateLimitRule(dst, false);
    // Unlike instances and routes, there is no check for a file origin here: any initialized rate
    // limit settles the need without a new load.
    if (v && v->IsInitialized()) {
      request.SetDstRateLimit(AsRule(v));
      trigger.EnableDstRateLimit = false;
    } else if (load) {
      LogScheduled(dst, data::OpDstRateLimit);
      if (Status s = pending.Add(dst, data::OpDstRateLimit, registry.LoadServiceRateLimitRule(dst)); !s) {
        return std::unexpected(std::move(s.error()));
      }
    }
  }
  // Mesh values and service lists are handed over through the mesh-config setter, and loaded
  // whenever they are missing.
  auto keyed = [&](bool& flag, lr::RegistryValuePtr v, const char* op, const char* foundText,
                   const std::function<Result<lr::NotifierPtr>()>& loader, bool meshText) -> Status {
    // The loader runs only on the last line of this lambda, so a value that is already initialized
    // costs no request. The `load` argument is not consulted on this path.
    if (!flag) return cx_common::Ok();
    if (v && v->IsInitialized()) {
      request.SetMeshConfig(std::move(v));
      BaseLog()->Debugf("{}", foundText);
      flag = false;
      return cx_common::Ok();
    }
    if (meshText) {
      LogScheduled(dst, op, true);
    } else if (BaseLog()->IsLevelEnabled(log::DebugLog)) {
      BaseLog()->Debugf("services value not initialized, scheduled context {}", data::ContextKey{dst, op}.String());
    }
    return pending.Add(dst, op, loader());
  };
  // The flag is tested out here as well because the registry lookup is an argument of the call and
  // would otherwise run even when the value is not wanted.
  if (trigger.EnableMeshConfig) {
    if (Status s = keyed(trigger.EnableMeshConfig, registry.GetMeshConfig(dst, false), data::OpDstMeshConfig,
                         "Mesh config IsInitialized", [&] { return registry.LoadMeshConfig(dst); }, true);
        !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  if (trigger.EnableMesh) {
    if (Status s = keyed(trigger.EnableMesh, registry.GetMesh(dst, false), data::OpDstMesh, "Mesh IsInitialized",
                         [&] { return registry.LoadMesh(dst); }, true);
        !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  if (trigger.EnableServices) {
    if (Status s = keyed(trigger.EnableServices, registry.GetServicesByMeta(dst, false), data::OpDstServices,
                         "services by meta IsInitialized", [&] { return registry.LoadServices(dst); }, false);
        !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  // With `load` set, no context means that nothing is left to await, which the caller takes as
  // success. A value found in a file does not get here in the same round, since its refresh is
  // pending.
  if (pending.Empty()) return std::optional<data::CombineNotifyContext>();
  return std::optional<data::CombineNotifyContext>(std::in_place, dst, pending.Take());
}

// The last resort: every needed value the registry holds, persisted files included. True when
// nothing is missing.
Result<bool> tryGetServiceValuesFromCache(lr::LocalRegistry& registry, data::CacheValueQuery& request) {
  const model::ServiceKey& dst = request.GetDstService();
  const model::ServiceKey* src = request.GetSrcService();
  model::NotifyTrigger& trigger = request.GetNotifierTrigger();
  // Missing values are counted instead of ending the search, so the later ones are still filled
  // in. Example: instances are found but the mesh is not; the instances are stored, the count is 1
  // and the result is false. A failed load, by contrast, returns its error at once.
  int missing = 0;
  // Keeps only the failure of a load. The notifier is dropped because nothing is awaited at this
  // stage: the registry is read right after the load call.
  auto loaded = [](Result<lr::NotifierPtr> n) -> Status {
    if (!n) return std::unexpected(std::move(n.error()));
    return cx_common::Ok();
  };
  if (trigger.EnableDstInstances) {
    if (Status s = loaded(registry.LoadInstances(dst)); !s) return std::unexpected(std::move(s.error()));
    auto v = registry.GetInstances(dst, true, false);
    if (v && v->IsInitialized()) {
      request.SetDstInstances(std::move(v));
      trigger.EnableDstInstances = false;
    } else {
      ++missing;
    }
  }
  auto rule = [&](bool& flag, const model::ServiceKey& key, bool source) -> Status {
    if (!flag) return cx_common::Ok();
    // The load comes before the read so that the lookup sees whatever the load call has already
    // put in place.
    if (Status s = loaded(registry.LoadServiceRouteRule(key)); !s) return s;
    auto v = registry.GetServiceRouteRule(key, true);
    if (v && v->IsInitialized()) {
      if (source) {
        request.SetSrcRoute(AsRule(v));
      } else {
        request.SetDstRoute(AsRule(v));
      }
      flag = false;
    } else {
      ++missing;
    }
    return cx_common::Ok();
  };
  if (src != nullptr) {
    if (Status s = rule(trigger.EnableSrcRoute, *src, true); !s) return std::unexpected(std::move(s.error()));
  }
  if (Status s = rule(trigger.EnableDstRoute, dst, false); !s) return std::unexpected(std::move(s.error()));
  if (trigger.EnableDstRateLimit) {
    if (Status s = loaded(registry.LoadServiceRateLimitRule(dst)); !s) return std::unexpected(std::move(s.error()));
    auto v = registry.GetServiceRateLimitRule(dst, true);
    if (v && v->IsInitialized()) {
      request.SetDstRateLimit(AsRule(v));
      trigger.EnableDstRateLimit = false;
    } else {
      ++missing;
    }
  }
  // Takes a getter, not a ready value as its namesake in getAndLoadCacheValues does, because the
  // lookup has to happen after the loader has run.
  auto keyed = [&](bool& flag, const std::function<Result<lr::NotifierPtr>()>& loader,
                   const std::function<lr::RegistryValuePtr()>& getter, const char* what) -> Status {
    if (!flag) return cx_common::Ok();
    if (Status s = loaded(loader()); !s) return s;
    auto v = getter();
    if (v && v->IsInitialized()) {
      BaseLog()->Debugf("{} from cache", what);
      request.SetMeshConfig(std::move(v));
      flag = false;
    } else {
      ++missing;
    }
    return cx_common::Ok();
  };
  if (Status s = keyed(trigger.EnableMeshConfig, [&] { return registry.LoadMeshConfig(dst); },
                       [&] { return registry.GetMeshConfig(dst, true); }, "mesh config");
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (Status s = keyed(trigger.EnableServices, [&] { return registry.LoadServices(dst); },
                       [&] { return registry.GetServicesByMeta(dst, true); }, "services");
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (Status s = keyed(trigger.EnableMesh, [&] { return registry.LoadMesh(dst); },
                       [&] { return registry.GetMesh(dst, true); }, "mesh");
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  return missing == 0;
}

}  // namespace

void Engine::reportCombinedErrs(model::APICallResult& result, cx_common::Duration elapsed,
                                const std::map<data::ContextKey, cx_common::Error>& errs) {
  // SetFail overwrites the caller's result for each error, so a copy is kept and put back at the
  // end. Two errors give two reports with the same elapsed time, and the request's own outcome
  // stays untouched. The status of a report is ignored, so failed reporting does not fail the
  // request.
  const model::APICallResult saved = result;
  for (const auto& [key, err] : errs) {
    result.SetFail(model::GetErrorCodeFromError(&err), elapsed);
    (void)reportAPIStat(result);
  }
  result = saved;
}

// Runs rounds of lookup and wait until nothing is pending, an error arrives or the tries run out.
// A wait copies nothing itself: values that arrive are picked up by the lookup of the next try or,
// after the last try, by tryGetServiceValuesFromCache. The request is filled in place, so it may
// be partly filled when an error is returned.
Status Engine::SyncGetResources(data::CacheValueQuery& request) {
  if (registry_ == nullptr) {
    return std::unexpected(
        model::NewSDKError(model::ErrCodeInternalError, std::nullopt, "engine has no local registry"));
  }
  const data::ControlParam& param = request.GetControlParam();
  const model::ServiceKey& dst = request.GetDstService();
  // A negative setting counts as zero, so the first try is still made.
  const int maxRetry = std::max(param.MaxRetry, 0);
  // Starts at -1 because it is raised after each wait that ends without errors: the first such
  // wait makes it 0. With maxRetry 2, three unanswered tries leave it at 2; a load that fails on
  // the first try leaves it at -1.
  int retryTimes = -1;
  // The underlying cause attached to the final error. It stays empty when the tries simply ran out
  // and the last lookup only found values missing.
  std::optional<cx_common::Error> kept;
  bool loadFailed = false;
  cx_common::Duration totalSleep{0};
  cx_common::Duration totalWait{0};
  // maxRetry tries after the first: a timed-out wait is followed by RetryInterval, a notice by the
  // next try at once; a failed load or an error of the server ends them.
  bool timedOut = false;
  // The final status when a try settles the matter, either success or errors from the server.
  // While it is empty, the code after the loop decides; the return value of Retry itself is
  // discarded.
  std::optional<Status> answer;
  (void)cx_common::Retry(
      cx_common::Background(), *clock_, cx_common::RetryPolicy::Fixed(maxRetry + 1, param.RetryInterval),
      [&](int) -> Status {
        const cx_common::TimePoint start = globalCtx_->Now();
        auto combined = getAndLoadCacheValues(*registry_, request, true);
        if (!combined) {
          kept = std::move(combined.error());
          loadFailed = true;
          // Returns a copy, since `kept` is still needed for the final error.
          return std::unexpected(*kept);
        }
        if (!*combined) {
          answer = cx_common::Ok();
          return cx_common::Ok();
        }
        timedOut = (*combined)->Wait(param.Timeout, clock_);
        const cx_common::Duration consumed = globalCtx_->Since(start);
        const auto errs = (*combined)->Errs();
        // Checked whether or not the wait timed out, so an error that has already arrived ends the
        // request even if other values are still outstanding.
        if (!errs.empty()) {
          reportCombinedErrs(request.GetCallResult(), consumed, errs);
          cx_common::Error combinedErr = data::CombineSDKErrors(errs, configuration_->GetVersion());
          BaseLog()->Errorf("error occur while processing GetInstances request, serviceKey: {}, time consume is {}, "
                            "error is {}",
                            dst.String(), model::DurationText(consumed), combinedErr.Message());
          answer = std::unexpected(model::NewSDKError(model::ErrCodeServerUserError, std::move(combinedErr),
                                                      "multierrs received for GetInstances request, serviceKey: {}",
                                                      dst.String()));
          return *answer;
        }
        ++retryTimes;
        // Adds up the planned pauses, not measured ones, and leaves out the last try because no
        // pause follows it. With maxRetry 2 and three timeouts the total is twice RetryInterval.
        if (timedOut && retryTimes < maxRetry) {
          totalSleep += param.RetryInterval;
        } else {
          BaseLog()->Debugf("requests for instances and rules finished, serviceKey: {}, time consume is {}, retryTimes: {}",
                            dst.String(), model::DurationText(consumed), retryTimes);
        }
        totalWait += consumed;
        // Returned even when the notice came in time, because only another lookup can confirm the
        // values. The error merely keeps the loop going and its text does not reach the caller.
        return std::unexpected(cx_common::Error(cx_common::ErrorKind::kDeadline, "not answered"));
      },
      [&](const cx_common::Error&, int) {
        if (loadFailed || answer) return cx_common::RetryVerdict::Stop();
        return timedOut ? cx_common::RetryVerdict::Again() : cx_common::RetryVerdict::AgainAtOnce();
      });
  if (answer) return *answer;
  // After a failed load the last lookup is skipped, as it would issue loads again; the stored
  // error goes straight to the final report.
  if (!loadFailed) {
    auto fromCache = tryGetServiceValuesFromCache(*registry_, request);
    // Two separate questions: whether the lookup ran without error, and whether it found
    // everything. An incomplete result falls through to the timeout error without a cause.
    if (fromCache && *fromCache) {
      BaseLog()->Warnf("retryTimes {} equals maxRetryTimes {}, get {} from cache", retryTimes, maxRetry, dst.String());
      return cx_common::Ok();
    }
    if (!fromCache) kept = std::move(fromCache.error());
  }
  BaseLog()->Errorf("fail to get resource of {} for timeout, retryTimes: {}, total consumed time: {}, total sleep "
                    "time: {}",
                    dst.String(), retryTimes, model::DurationText(totalWait), model::DurationText(totalSleep));
  const std::string text = fmt::format("retry times exceed {} in SyncGetResources, serviceKey: {}, timeout is {}",
                                       retryTimes, dst.String(), model::DurationText(param.Timeout));
  BaseLog()->Errorf("{}", text);
  // A failed load ends here too, so it carries the timeout code with its own error as the cause.
  return std::unexpected(model::MakeSDKError(model::Version::kCurrent, model::ErrCodeAPITimeoutError, std::move(kept),
                                             text));
}

}  // namespace vestrel::flow

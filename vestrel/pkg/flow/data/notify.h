// Waiting for values the local cache is still loading: one awaited value (ContextKey and its load
// notifier) and a wait over all the values of one attempt under one shared deadline.
//
// The combined wait makes no thread: each pending notifier gets a callback on its context that
// counts it off and, at the last one, ends the waiter's own context; the caller sleeps on the
// client's clock until then or until the time-out. A combined context lives for one attempt of
// one call; the callbacks hold its shared state, so a notifier signalled after the wait ended
// touches nothing the caller owns.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/run_context.h"
#include "vestrel/pkg/model/types.h"

namespace vestrel::flow::data {

inline constexpr const char* OpDstInstances = "destinationInstances";
inline constexpr const char* OpSrcRoute = "sourceRoute";
inline constexpr const char* OpDstRoute = "destinationRoute";
inline constexpr const char* OpDstRateLimit = "destinationRateLimit";
inline constexpr const char* OpDstMeshConfig = "destinationMeshConfig";
inline constexpr const char* OpDstMesh = "destinationMesh";
inline constexpr const char* OpDstServices = "destinationServices";

// One awaited value.
struct ContextKey {
  model::ServiceKey ServiceKey;
  std::string Operation;

  // {ServiceKey: {namespace: "ns", service: "svc"}, Operation: destinationInstances}
  std::string String() const;
  auto operator<=>(const ContextKey&) const = default;
};

struct SingleNotifyContext {
  ContextKey name;
  std::shared_ptr<model::Notifier> notifier;
};

class CombineNotifyContext {
 public:
  CombineNotifyContext(model::ServiceKey svcKey, std::vector<SingleNotifyContext> notifiers);

  // Waits until every notifier was signalled or `timeout` passed on `clock`; true on the time-out.
  // A context whose notifiers were all signalled answers false without waiting.
  bool Wait(cx_common::Duration timeout, const cx_common::ClockPtr& clock);
  // The failure of every signalled notifier that carries one.
  std::map<ContextKey, cx_common::Error> Errs() const;
  const std::vector<SingleNotifyContext>& Notifiers() const { return notifiers_; }

 private:
  struct Shared {
    std::mutex mu;
    int32_t waitCount = 0;
    std::set<std::string> doneContextKeys;
    cx_common::CancelFunc wake;
  };

  model::ServiceKey svcKey_;
  std::vector<SingleNotifyContext> notifiers_;
  std::shared_ptr<Shared> shared_;
};

// One error over the failed values: an entry "SDKError for <key>, detail is <error text>" each,
// every text as client version `version` tells it.
cx_common::Error CombineSDKErrors(const std::map<ContextKey, cx_common::Error>& errs,
                                  model::Version version = model::Version::kCurrent);

}  // namespace vestrel::flow::data

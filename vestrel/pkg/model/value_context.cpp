/*
 * Keeps a client's named values, clock and current location, and lets threads wait for the
 * location to be set or to become ready. A setter derives a status from its input, swaps in a new
 * immutable record under the mutex, and only then fires the one-shot notices. Waiters block on
 * those notices, joined with their own context, and never hold the mutex while they wait. The
 * named values live in a concurrent map of their own.
 */
#include "vestrel/pkg/model/value_context.h"

#include <mutex>
#include <utility>

#include "framework/cx_common/concurrent_map.h"

namespace vestrel::model {

namespace {

// All fields are const, so a record can be shared between threads without a lock.
class locationInfo final : public LocationInfo {
 public:
  locationInfo(std::optional<Location> location, std::optional<cx_common::Error> lastErr, LocationStatus status)
      : location_(std::move(location)), lastErr_(std::move(lastErr)), locationStatus_(status) {}

  const std::optional<cx_common::Error>& GetLastError() const override { return lastErr_; }
  const std::optional<Location>& GetLocation() const override { return location_; }
  LocationStatus GetStatus() const override { return locationStatus_; }

 private:
  const std::optional<Location> location_;
  const std::optional<cx_common::Error> lastErr_;
  const LocationStatus locationStatus_;
};

// A one-shot notice: firing cancels a context of its own (not derived from any caller's), and
// every waiter on it wakes; later firings change nothing.
class contextNotifier {
 public:
  contextNotifier() { std::tie(ctx_, cancel_) = cx_common::WithCancel(cx_common::Background()); }
  // Concurrent calls are allowed: call_once runs the cancel function a single time.
  void Notify() { std::call_once(onceNotify_, cancel_); }
  const cx_common::ContextPtr& Context() const { return ctx_; }

 private:
  cx_common::ContextPtr ctx_;
  cx_common::CancelFunc cancel_;
  std::once_flag onceNotify_;
};

// An error outranks even a complete location. Without one, region, zone and campus must all be
// non-empty: "r1", "z1" and an empty campus give LocationEmpty.
LocationStatus StatusOf(const std::optional<Location>& location, const std::optional<cx_common::Error>& error) {
  if (error) return LocationError;
  if (location && !location->Region.empty() && !location->Zone.empty() && !location->Campus.empty())
    return LocationReady;
  return LocationEmpty;
}

class valueContext final : public ValueContext {
 public:
  // Starting with a real record keeps currentLocation_ non-null, so readers use it without a
  // check.
  explicit valueContext(cx_common::ClockPtr clock)
      : currentLocation_(std::make_shared<const locationInfo>(Location{}, std::nullopt, LocationInit)),
        clock_(cx_common::OrSystemClock(std::move(clock))) {}

  std::string GetClientId() const override {
    std::optional<std::any> v = coreMap_.Load(ContextKeyToken);
    if (!v) return {};
    // A value of another type under this key gives a null pointer here and so an empty id.
    const auto* token = std::any_cast<SDKToken>(&*v);
    return token != nullptr ? token->UID : std::string();
  }

  LocationInfoPtr GetCurrentLocation() const override {
    // The caller gets its own share of the record, which stays valid and unchanged after a later
    // replacement.
    std::lock_guard lock(mu_);
    return currentLocation_;
  }

  std::shared_ptr<Engine> GetEngine() const override {
    std::optional<std::any> v = coreMap_.Load(ContextKeyEngine);
    if (!v) return nullptr;
    const auto* engine = std::any_cast<std::shared_ptr<Engine>>(&*v);
    return engine != nullptr ? *engine : nullptr;
  }

  std::optional<std::any> GetValue(const std::string& key) const override { return coreMap_.Load(key); }
  void SetValue(const std::string& key, std::any value) override { coreMap_.Store(key, std::move(value)); }
  cx_common::TimePoint Now() const override { return clock_->Now(); }
  cx_common::ClockPtr GetClock() const override { return clock_; }
  cx_common::Duration Since(cx_common::TimePoint t) const override { return Now() - t; }

  bool SetCurrentLocation(std::optional<Location> location, std::optional<cx_common::Error> error) override {
    // The status must be worked out before the arguments are moved into the record.
    const LocationStatus status = StatusOf(location, error);
    auto next = std::make_shared<const locationInfo>(std::move(location), std::move(error), status);
    bool becameReady = false;
    {
      // The test and the store are one step, so that two setters cannot put an incomplete
      // location in place of a ready one.
      std::lock_guard lock(mu_);
      // Once ready, only another ready record gets in, and becameReady stays false for it.
      if (currentLocation_->GetStatus() == LocationReady) {
        if (status == LocationReady) currentLocation_ = std::move(next);
      } else {
        currentLocation_ = std::move(next);
        becameReady = status == LocationReady;
      }
    }
    // Firing after the store means that a woken waiter finds the new record. This notice fires
    // even for an error or an incomplete location.
    locationInitializedNotify_.Notify();
    if (becameReady) locationReadyNotify_.Notify();
    return becameReady;
  }

  bool WaitLocationInfo(const cx_common::ContextPtr& ctx, LocationStatus status) const override {
    switch (status) {
      case LocationInit:
        return WaitNotice(locationInitializedNotify_, ctx);
      case LocationError:
        // The status is read after waking, so it reflects the latest setting, which may no longer
        // be the one that fired the notice.
        return WaitNotice(locationInitializedNotify_, ctx) && GetCurrentLocation()->GetStatus() == LocationError;
      case LocationReady:
        return WaitNotice(locationReadyNotify_, ctx);
      default:
        return false;
    }
  }

  bool IsLocationReady() const override { return GetCurrentLocation()->IsLocationReady(); }

 private:
  // Whether the notice fired before `ctx` ended.
  static bool WaitNotice(const contextNotifier& notice, const cx_common::ContextPtr& ctx) {
    const cx_common::ContextPtr& fired = notice.Context();
    // A notice that has already fired wins over an ended context, and without a context there is
    // only the notice to wait for.
    if (fired->Done() || ctx == nullptr) {
      fired->Wait();
      return true;
    }
    // One context that ends with either: the caller's, or the notice.
    auto [either, cancel] = cx_common::WithCancel(ctx);
    uint64_t id = fired->AfterDone(cancel);
    either->Wait();
    // The notice lives as long as the client, so each wait takes its callback off again.
    fired->StopAfterDone(id);
    cancel();
    return fired->Done();
  }

  // Guards currentLocation_ only.
  mutable std::mutex mu_;
  LocationInfoPtr currentLocation_;
  contextNotifier locationInitializedNotify_;
  contextNotifier locationReadyNotify_;
  cx_common::ClockPtr clock_;
  cx_common::ConcurrentMap<std::string, std::any> coreMap_;
};

}  // namespace

ValueContextPtr NewValueContext(cx_common::ClockPtr clock) { return std::make_shared<valueContext>(std::move(clock)); }

}  // namespace vestrel::model

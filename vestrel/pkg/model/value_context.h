// The shared values of one started registry client: a concurrent map of named values that
// start-up and the engine publish for the rest of the client (the identity token, the engine,
// the plugin manager, the start-up times), the client's clock, and its current location with
// two one-shot notices (initialised, ready) on which the nearby router waits.
//
// Once ready, the location never falls back to an error or an incomplete location; a newer
// complete one replaces it quietly.
//
// Every operation may be called from any thread. The location record is replaced as a whole,
// so a reader always sees one complete record.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "vestrel/pkg/model/instance.h"

namespace vestrel::model {

class Engine;

// Keys of the value map.
inline constexpr const char* ContextKeyTakeEffectTime = "SDKTakeEffectTime";
inline constexpr const char* ContextKeyToken = "SDKToken";
inline constexpr const char* ContextKeyPlugins = "plugins";
inline constexpr const char* ContextKeyEngine = "engine";
inline constexpr const char* ContextKeyFinishInitTime = "SDKFinishInitTime";

// The identity of one client instance, stored under "SDKToken".
struct SDKToken {
  std::string IP;
  int32_t PID = 0;
  std::string UID;
  std::string Client;
  std::string Version;
  std::string PodName;
  std::string HostName;
};

using LocationStatus = uint32_t;
inline constexpr LocationStatus LocationInit = 0;   // nothing set yet
inline constexpr LocationStatus LocationError = 1;  // the last setting carried an error
inline constexpr LocationStatus LocationReady = 2;  // region, zone and campus are all known
inline constexpr LocationStatus LocationEmpty = 3;  // set without error, but incomplete

// One immutable location record.
class LocationInfo {
 public:
  virtual ~LocationInfo() = default;
  virtual const std::optional<cx_common::Error>& GetLastError() const = 0;
  // None when the setting carried no location.
  virtual const std::optional<Location>& GetLocation() const = 0;
  virtual LocationStatus GetStatus() const = 0;
  bool IsLocationInitialized() const { return GetStatus() != LocationInit; }
  bool IsLocationReady() const { return GetStatus() == LocationReady; }
};
using LocationInfoPtr = std::shared_ptr<const LocationInfo>;

class ValueContext {
 public:
  virtual ~ValueContext() = default;
  // The UID of the "SDKToken" value; empty when there is none.
  virtual std::string GetClientId() const = 0;
  virtual LocationInfoPtr GetCurrentLocation() const = 0;
  // The "engine" value, or none before the engine is set up.
  virtual std::shared_ptr<Engine> GetEngine() const = 0;
  // The value under `key`, or none.
  virtual std::optional<std::any> GetValue(const std::string& key) const = 0;
  virtual cx_common::TimePoint Now() const = 0;
  // The client's clock itself, for what needs calendar time (signature timestamps) or sleeps.
  virtual cx_common::ClockPtr GetClock() const = 0;
  // Records a location or a failed attempt to learn it; true when the location became ready
  // by this call.
  virtual bool SetCurrentLocation(std::optional<Location> location, std::optional<cx_common::Error> error) = 0;
  virtual void SetValue(const std::string& key, std::any value) = 0;
  virtual cx_common::Duration Since(cx_common::TimePoint t) const = 0;
  // LocationInit: waits until a location was first set (true) or `ctx` ends (false).
  // LocationError: waits likewise, then whether the status is LocationError.
  // LocationReady: waits until the location is ready (true) or `ctx` ends (false).
  // Any other status: false at once. A null `ctx` never ends, so a start-up that must not hang
  // passes one with a deadline.
  virtual bool WaitLocationInfo(const cx_common::ContextPtr& ctx, LocationStatus status) const = 0;
  virtual bool IsLocationReady() const = 0;
};
using ValueContextPtr = std::shared_ptr<ValueContext>;

// A value context with an empty map, status LocationInit with an empty location, and fresh
// notices. `clock` is the client's clock (its cached clock); null means the system clock.
ValueContextPtr NewValueContext(cx_common::ClockPtr clock = nullptr);

}  // namespace vestrel::model

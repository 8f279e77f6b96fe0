// The route-service wrapper: a route (a module id and a command id) is the registry service named
// "<mod>:<cmd>" in the namespace "Production". Api looks up one server or every server of a route
// through the registry consumer and hands out Servers, whose StatUpdate reports one call to that
// server back to the registry, for its statistics and circuit breakers.
//
// One Api serves the whole process and is safe for concurrent use; Servers are immutable.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/error.h"
#include "vestrel/api/consumer.h"

namespace worker::ruvo {

inline constexpr std::string_view kNamespace = "Production";
inline constexpr std::string_view kErrNotFoundText = "service not found";

// A route that the registry knows but that has no instance (kind kNotFound).
cx_common::Error ErrNotFound();

// One server of a route.
class Server {
 public:
  virtual ~Server() = default;
  // The address in its 16-byte form (an IPv4 address IPv4-mapped).
  virtual std::vector<uint8_t> Ip() const = 0;
  virtual uint16_t Port() const = 0;
  // Reports one call to this server: a negative `result` as a failure, any other as a success,
  // with `useTimeMs` as its delay.
  virtual cx_common::Status StatUpdate(int32_t result, uint64_t useTimeMs) = 0;
  // "ip:port"; an IPv6 address in brackets, so that the text can be dialled.
  virtual std::string String() const = 0;
};
using ServerPtr = std::shared_ptr<Server>;

class Api : public std::enable_shared_from_this<Api> {
 public:
  static std::shared_ptr<Api> New(vestrel::api::ConsumerAPIPtr consumer);
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // The server the registry routes the next call of service `name` to.
  cx_common::Result<ServerPtr> GetServerByName(const std::string& name);
  // Every server of `name`, in the registry's order.
  cx_common::Result<std::vector<ServerPtr>> GetServersByName(const std::string& name);
  cx_common::Result<ServerPtr> GetServerBySid(int32_t mod, int32_t cmd);
  cx_common::Result<std::vector<ServerPtr>> GetServersBySid(int32_t mod, int32_t cmd);

  // Destroys the consumer; lookups and reports fail afterwards. A second Close does nothing.
  void Close();

  const std::string& Namespace() const { return namespace_; }

 private:
  friend class RegistryServer;
  explicit Api(vestrel::api::ConsumerAPIPtr consumer);
  cx_common::Result<vestrel::api::ConsumerAPIPtr> Consumer() const;
  // The registry's flow ids are signed; 2^63 lookups do not happen in one process.
  int64_t NextFlowId() { return static_cast<int64_t>(seq_.fetch_add(1) + 1); }

  std::atomic<uint64_t> seq_{0};
  mutable std::mutex mu_;  // guards consumer_
  vestrel::api::ConsumerAPIPtr consumer_;
  const std::string namespace_{kNamespace};
};
using ApiPtr = std::shared_ptr<Api>;

// An Api over a consumer on the registry client's default configuration.
cx_common::Result<ApiPtr> NewDefaultApi();

}  // namespace worker::ruvo

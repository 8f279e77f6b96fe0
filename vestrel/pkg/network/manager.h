// The connection manager: the registry client's only owner of connections to registry servers.
//
// It keeps one current connection per cluster (the four system clusters "discover",
// "healthCheck", "monitor", "dynamicWeight", whose servers the client's own engine finds, and the
// static lists "builtin" and "backupBuiltin" used in rotation from a random start), hands it to
// the operations that ask and counts their holds, learns when the discover cluster is ready (two
// distinct event types recorded for the discover service), replaces the discover server
// periodically, and feeds the outcome of every server call back to the engine.
//
// Any task may call any operation at any time. Connecting is serialised per cluster (the
// cluster's connect lock is held for the address choice and the connect, so concurrent requests
// of one cluster wait for one lookup and one connect), clusters proceed in parallel. Every wait is
// bounded: a lookup by its 300 ms, a connect by the connect time-out, the hand-off of a lookup
// failure to an observer by the manager's context. Destroy cancels that context, joins both
// background tasks and closes every current connection; afterwards no new connection is made.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/channel.h"
#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "vestrel/pkg/algorithm/algorithm.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/model/types.h"
#include "vestrel/pkg/model/value_context.h"
#include "vestrel/pkg/network/connection.h"

namespace vestrel::network {

// Where a cluster's next connection would go.
struct ExpectedInstance {
  std::string Address;
  model::InstancePtr Instance;  // none for the static lists
};

using AddressErrorQueue = cx_common::Channel<cx_common::Error>;

class ConnectionManager {
 public:
  virtual ~ConnectionManager() = default;

  // Cancels the manager's context, waits for its tasks and closes every current connection by
  // force. Calls after it fail to connect.
  virtual void Destroy() = 0;
  virtual ClientInfo& GetClientInfo() = 0;
  // A connection held for the operation; the caller releases it with the same key. With
  // `newConnection` the current connection is closed lazily and a fresh one made.
  virtual cx_common::Result<ConnectionPtr> GetConnection(std::string_view opKey, const ClusterType& clusterType,
                                                         bool newConnection = false) = 0;
  virtual cx_common::Result<ConnectionPtr> GetConnectionByHashKey(std::string_view opKey,
                                                                  const ClusterType& clusterType,
                                                                  const std::string& hashKey,
                                                                  bool newConnection = false) = 0;
  // The address choice of the cluster without connecting (a static list's rotation moves on).
  virtual cx_common::Result<ExpectedInstance> GetHashExpectedInstance(const ClusterType& clusterType,
                                                                      const std::string& hashKey) = 0;
  virtual bool IsReady() const = 0;
  // A new unbuffered queue on which lookup failures of the cluster are offered while the manager
  // is ready; replaces an earlier one. Fails for a cluster the manager does not know.
  virtual cx_common::Result<std::shared_ptr<AddressErrorQueue>> RegisterAddressingNotify(
      const ClusterType& clusterType) = 0;
  virtual void ReportConnectionDown(const ConnID& id) = 0;
  virtual void ReportFail(const ConnID& id, int32_t retCode, cx_common::Duration delay) = 0;
  virtual void ReportSuccess(const ConnID& id, int32_t retCode, cx_common::Duration delay) = 0;
  // The creator must outlive the manager's connections; set before the first connection.
  virtual void SetConnCreator(ConnCreator* creator) = 0;
  // Starts the readiness task and the switch task, and for the older client version the task
  // that closes the built-in servers' connection every kBuiltinCloseInterval.
  virtual void Start() = 0;
  // The data of one event type of a service was updated.
  virtual void UpdateServers(const model::ServiceEventKey& key) = 0;
};

// A static list's rotation: the address at the position, then the next position, back to 0 after
// 2,147,483,647 (the list lengths of a configuration are small, so the position never needs more).
class AddressRotation {
 public:
  AddressRotation(std::vector<std::string> addresses, int64_t start)
      : addresses_(std::move(addresses)), index_(start) {}
  // None for an empty list.
  std::optional<std::string> Next();
  int64_t Index() const { return index_; }
  const std::vector<std::string>& Addresses() const { return addresses_; }

 private:
  std::vector<std::string> addresses_;
  int64_t index_;
};

inline constexpr std::chrono::seconds kBuiltinCloseInterval{6};

struct ManagerOptions {
  // The random start of the static lists; null: a source of the manager's own.
  algorithm::RandSource* rand = nullptr;
  // The readiness task's pause between attempts and the switch task's clock.
  cx_common::ClockPtr clock;
  cx_common::Duration readyRetryInterval = std::chrono::milliseconds(10);
};

// Reads the server lists, time-outs and protocol of `config` (which must outlive the manager);
// fails only for a system-service table the configuration cannot resolve.
cx_common::Result<std::unique_ptr<ConnectionManager>> NewConnectionManager(const config::ConfigurationImpl& config,
                                                                           model::ValueContext* valueCtx,
                                                                           ManagerOptions options = {});

}  // namespace vestrel::network

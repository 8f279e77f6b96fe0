// The connections of the registry client to registry servers as the connection manager hands
// them out: the client's own network identity (ClientInfo), the identity of one connection
// (ConnID), the reference-counted connection with its lazy close (Connection), and the seam
// through which the transport is plugged in (ConnCreator, Closable).
//
// A Connection is shared by every operation that holds it: acquire, Release and LazyClose take
// its mutex, so any task may call them at any time. ClientInfo's two values are replaced whole
// under their own lock; readers always see a complete value.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "vestrel/pkg/config/server_services.h"
#include "vestrel/pkg/model/instance.h"

namespace vestrel::network {

using config::ClusterService;
using config::ClusterType;

// The static server lists beside the four system clusters.
inline const ClusterType kBuiltinCluster = "builtin";
inline const ClusterType kBackupBuiltinCluster = "backupBuiltin";

// How long a cluster's connection lives: a long one stays open at ref 0, a short one is closed by
// the release of its last holder.
inline constexpr int ConnectionShort = 0;
inline constexpr int ConnectionLong = 1;

// Cluster type → control kind; a type missing from it is short.
int ConnectionControlOf(const ClusterType& type);

// The client's own address as the first connection learnt it.
class ClientInfo {
 public:
  // The IP text, empty until learnt.
  std::string GetIPString() const;
  // The stored key ("ip:port" bytes of the learnt local address), or, while none is stored, six
  // fresh random bytes on every call, never stored.
  std::string GetHashKey() const;
  bool HasHashKey() const;

  void SetIP(std::string ip);
  void SetHashKey(std::string key);

 private:
  mutable std::mutex mu_;
  std::string ip_;
  std::optional<std::string> hashKey_;
};

// What the transport hands back: something that can be closed once.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual cx_common::Status Close() = 0;
};

// Makes connections; the server connector installs itself as the creator.
class ConnCreator {
 public:
  virtual ~ConnCreator() = default;
  virtual cx_common::Result<std::shared_ptr<Closable>> CreateConnection(const std::string& address,
                                                                        cx_common::Duration timeout,
                                                                        ClientInfo& clientInfo) = 0;
  virtual std::string Name() const = 0;
};

// A fresh connection id: the first four bytes of a random UUID, big-endian.
uint32_t NewConnectionID();

struct ConnID {
  uint32_t ID = 0;
  ClusterService Service;
  std::string Address;
  // The registry server instance the address came from; none for the static lists.
  model::InstancePtr instance;

  // "{ID:%d,Address:%s,Service:%s}"
  std::string String() const;
  // The instance's metadata, or none without an instance.
  const model::StringMap* GetInstanceMetadata() const;
};

class Connection final : public ConnID {
 public:
  Connection(ConnID id, std::shared_ptr<Closable> conn) : ConnID(std::move(id)), Conn(std::move(conn)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The network connection made by the creator.
  const std::shared_ptr<Closable> Conn;

  // Gives back one hold taken by acquire. A long connection (or one already closing lazily) is
  // closed when the count falls to 0 with the lazy mark set; a short one is marked at its first
  // release and closed once its last holder has released it.
  void Release(std::string_view opKey);
  // Marks the connection as never to be handed out again and closes it when `force` is set or no
  // one holds it.
  void LazyClose(bool force);
  // Takes a hold for the operation; false once the connection is closing lazily.
  bool acquire(std::string_view opKey);
  // Not marked for a lazy close.
  bool IsAvailable() const;

  // For tests and logs.
  int Ref() const;
  bool IsClosed() const;

 private:
  // Under mu_.
  void closeLocked();

  mutable std::mutex mu_;
  int ref_ = 0;
  bool lazyDestroy_ = false;
  bool closed_ = false;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Exists and is not marked for a lazy close.
bool IsAvailableConnection(const ConnectionPtr& conn);

}  // namespace vestrel::network

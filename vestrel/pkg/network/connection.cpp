/*
 * Implements the client's network identity and the reference-counted connection shared by
 * operations. An operation takes a hold with acquire and gives it back with Release; the cluster
 * type decides whether the last release also closes the connection. LazyClose marks a connection
 * so that no new holds are given, and the transport is closed once the holds are gone, or at once
 * when forced. The count and both flags change only under the connection's mutex.
 */
#include "vestrel/pkg/network/connection.h"

#include <fmt/format.h>

#include "vestrel/pkg/model/uuid.h"
#include "vestrel/pkg/network/logs.h"

namespace vestrel::network {

int ConnectionControlOf(const ClusterType& type) {
  if (type == config::kDiscoverCluster || type == kBuiltinCluster || type == kBackupBuiltinCluster) {
    return ConnectionLong;
  }
  // healthCheck and monitor are short by the table; dynamicWeight is not in it and counts as short.
  return ConnectionShort;
}

// ---- ClientInfo -------------------------------------------------------------------------------

std::string ClientInfo::GetIPString() const {
  std::lock_guard lock(mu_);
  return ip_;
}

std::string ClientInfo::GetHashKey() const {
  {
    std::lock_guard lock(mu_);
    if (hashKey_) return *hashKey_;
  }
  const auto id = model::RandomUuidBytes();
  // Takes bytes 10 to 15, the last six of sixteen. The fixed version and variant bits of a UUID
  // sit in bytes 6 and 8, so these are all random.
  return std::string(reinterpret_cast<const char*>(id.data()) + 10, 6);
}

bool ClientInfo::HasHashKey() const {
  std::lock_guard lock(mu_);
  return hashKey_.has_value();
}

void ClientInfo::SetIP(std::string ip) {
  std::lock_guard lock(mu_);
  ip_ = std::move(ip);
}

void ClientInfo::SetHashKey(std::string key) {
  std::lock_guard lock(mu_);
  hashKey_ = std::move(key);
}

// ---- ConnID -----------------------------------------------------------------------------------

uint32_t NewConnectionID() { return model::RandomUuidPrefix(); }

// Doubled braces are fmt's escape for literal ones.
std::string ConnID::String() const { return fmt::format("{{ID:{},Address:{},Service:{}}}", ID, Address, Service.String()); }

// The pointer leads into the instance, so it must not be used after the instance is gone.
const model::StringMap* ConnID::GetInstanceMetadata() const { return instance ? &instance->GetMetadata() : nullptr; }

// ---- Connection -------------------------------------------------------------------------------

bool IsAvailableConnection(const ConnectionPtr& conn) { return conn && conn->IsAvailable(); }

bool Connection::IsAvailable() const {
  std::lock_guard lock(mu_);
  return !lazyDestroy_;
}

int Connection::Ref() const {
  std::lock_guard lock(mu_);
  return ref_;
}

bool Connection::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Connection::acquire(std::string_view opKey) {
  std::lock_guard lock(mu_);
  // The mark is tested under the same lock as the count, so no hold can be added once LazyClose
  // has run.
  if (lazyDestroy_) return false;
  ++ref_;
  logs::Write(logs::Net(), log::InfoLog, "connection {}: acquired, opKey {} curRef is {}", String(), opKey, ref_);
  return true;
}

void Connection::Release(std::string_view opKey) {
  logs::Write(logs::Base(), log::InfoLog, "release connection: {}", String());
  std::lock_guard lock(mu_);
  // A short connection with two holders passes below at its first release (2 to 1, now marked) and
  // comes through here at its second, which reaches 0 and closes it.
  if (ConnectionControlOf(Service.ClusterType_) == ConnectionLong || lazyDestroy_) {
    --ref_;
    logs::Write(logs::Net(), log::InfoLog, "connection {}: pending to release for op {}, curRef is {}", String(), opKey,
                ref_);
    if (ref_ <= 0 && lazyDestroy_) closeLocked();
    return;
  }
  // A short connection serves the holders it has and is never handed out again.
  --ref_;
  lazyDestroy_ = true;
  logs::Write(logs::Net(), log::InfoLog, "connection {}: LazyClose, curRef is {}", String(), ref_);
  if (ref_ <= 0) closeLocked();
}

void Connection::LazyClose(bool force) {
  std::lock_guard lock(mu_);
  lazyDestroy_ = true;
  logs::Write(logs::Net(), log::InfoLog, "connection {}: LazyClose, curRef is {}", String(), ref_);
  // A forced close leaves the remaining holders counted; their later releases still lower the
  // count and find the connection closed.
  if (force || ref_ <= 0) closeLocked();
}

void Connection::closeLocked() {
  if (closed_) return;
  // Set before the transport is closed, so Close is called at most once. It runs with mu_ held and
  // must not call back into this connection's locking methods.
  closed_ = true;
  cx_common::Status st = Conn ? Conn->Close() : cx_common::Ok();
  logs::Write(logs::Net(), log::InfoLog, "connection {}: close, curRef is {}, err: {}", String(), ref_,
              st ? std::string("<nil>") : st.error().Text());
}

}  // namespace vestrel::network

// The worker's one connection to its lister, shared by every call the worker makes to
// MigrationService. The connection can be replaced (after a failed worker report) while other
// tasks are calling through it: a caller takes the client that is current when it starts a call
// and keeps it for that call, and a replacement is published in one atomic step, so a caller sees
// either the old or the new client, never a torn one. A call made on a replaced connection runs
// to its end on the old one; the old connection goes when its last call has.
//
// Safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "framework/cxgrpc/utils/tls.h"
#include "api/listerclient/client.h"

namespace worker::service {

using listerclient = api::listerclient::MigrationServiceClient;

struct ListerConnSettings {
  std::string Addr;     // "host:port"
  int64_t Timeout = 0;  // seconds one dial may take; 0 or less: every dial fails
  // Sent with every call in the access-check metadata; empty: none is sent (a lister without a
  // token serves loopback callers only).
  std::string Token = {};
  cxgrpc::utils::ClientTls Tls = {};  // nothing set: plain text
};

inline constexpr std::string_view kNoListerConn = "no lister connection";

class ListerConn {
 public:
  ListerConn(ListerConnSettings settings, cx_logger::Logger log);
  ListerConn(const ListerConn&) = delete;
  ListerConn& operator=(const ListerConn&) = delete;

  // Dials anew and publishes the result; the connection dialled before is dropped. The dial does
  // not wait for the lister: the connection comes up on first use, and the gRPC client re-makes
  // it after failures. Logs "initListerConnSuccess" or "initListerConnFail"; true on success.
  bool initListerConn();

  // The client on the current connection; an error when no dial has succeeded (the call is then
  // handled as a failed call).
  cx_common::Result<std::shared_ptr<const listerclient>> Client() const;

  // Dials that succeeded so far.
  int64_t Dials() const { return dials_.load(); }

 private:
  void Publish(std::shared_ptr<const listerclient> c);

  const ListerConnSettings settings_;
  const cx_logger::Logger log_;
  // Held only for the swap and the read. (The library's atomic shared pointer would do, but its
  // internal lock is one the thread checker cannot see.)
  mutable std::mutex mu_;
  std::shared_ptr<const listerclient> client_;
  std::atomic<int64_t> dials_{0};
};

}  // namespace worker::service

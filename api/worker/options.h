// Settings shared by the clients of the worker's and the lister's gRPC services.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "framework/cx_common/context.h"

namespace api::worker {

struct CallOptions {
  // Each call ends by this time at the latest, sooner when the caller's context says so: a peer
  // that never answers cannot hold a caller for ever.
  cx_common::Duration timeout = std::chrono::seconds(10);
  // Sent with every call (the services' shared token among them).
  std::vector<std::pair<std::string, std::string>> metadata = {};
};

}  // namespace api::worker

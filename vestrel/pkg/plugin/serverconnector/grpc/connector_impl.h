// The connector's state, shared by its files (life cycle, dialling, registry calls). Fixed at
// Init except the ready flag, so any thread reads it without a lock.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "vestrel/pkg/grpcclient/authority.h"
#include "vestrel/pkg/model/value_context.h"
#include "vestrel/pkg/network/manager.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/connector.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/discover/discover.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/dynamicweight/dynamicweight.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/ratelimit/connector.h"

namespace vestrel::plugin::serverconnector::grpc {

struct Connector::Impl {
  cx_common::ContextPtr runCtx;
  cx_common::CancelFunc cancel;
  int64_t maxCallRecvMsgSize = 52428800;
  bool enableTLS = false;
  std::string caFile;
  std::string tlsServerName;
  network::ConnectionManager* connManager = nullptr;
  model::ValueContext* valueCtx = nullptr;
  cx_common::ClockPtr clock;
  std::atomic<uint32_t> hasPrintedReady{0};
  grpcclient::AuthorityKey authorityKey;
  // The older client version signs nothing and names itself in no user agent.
  bool older = false;
  std::string bindSourceIP;
  std::string protocol;
  cx_common::Duration apiTimeout{std::chrono::seconds(1)};
  std::string sdkID;
  // Made at Init; its tasks start with its first handler or report.
  std::shared_ptr<dynamicweight::AsyncDynamicWeightConnector> dynamicWeight;
  // Made with the connector, so that keys announced before Init are kept for the manager.
  std::unique_ptr<discover::DiscoverConnector> discover = std::make_unique<discover::DiscoverConnector>();
  // Made once at Init; the rate-limit engine destroys it, not this plugin.
  std::shared_ptr<ratelimit::AsyncRateLimitConnectorImpl> rateLimit;

  cx_common::Status waitDiscoverReady();
  cx_common::Duration Since(cx_common::TimePoint t) const { return clock->Now() - t; }
};

}  // namespace vestrel::plugin::serverconnector::grpc

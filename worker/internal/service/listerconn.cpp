#include "worker/internal/service/listerconn.h"

#include <grpcpp/support/channel_arguments.h>

#include "framework/cx_interceptor/auth/auth.h"

#include <utility>

namespace worker::service {

ListerConn::ListerConn(ListerConnSettings settings, cx_logger::Logger log)
    : settings_(std::move(settings)), log_(std::move(log)) {}

void ListerConn::Publish(std::shared_ptr<const listerclient> c) {
  std::shared_ptr<const listerclient> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(client_, std::move(c));
  }
  // The old connection goes outside the lock, once its last call has ended.
}

bool ListerConn::initListerConn() {
  // The dial's time limit has passed before a dial with no time at all returns.
  if (settings_.Timeout <= 0) {
    Publish(nullptr);
    log_.Error("initListerConnFail", {cx_logger::String("error", std::string(cx_common::kDeadlineExceededText))});
    return false;
  }
  grpc::ChannelArguments args;
  // A lister that vanishes without closing the connection is noticed within 13 s, also while no
  // call is running.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 3'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  auto channel = cxgrpc::utils::NewChannel(settings_.Addr, settings_.Tls, args);
  if (!channel) {
    Publish(nullptr);
    log_.Error("initListerConnFail", {cx_logger::String("error", channel.error().Text())});
    return false;
  }
  api::worker::CallOptions options;
  if (!settings_.Token.empty())
    options.metadata.emplace_back(std::string(cx_interceptor::auth::kTokenMetadataKey), settings_.Token);
  Publish(std::make_shared<const listerclient>(std::move(*channel), std::move(options)));
  dials_.fetch_add(1);
  log_.Info("initListerConnSuccess");
  return true;
}

cx_common::Result<std::shared_ptr<const listerclient>> ListerConn::Client() const {
  std::shared_ptr<const listerclient> c;
  {
    std::lock_guard lock(mu_);
    c = client_;
  }
  if (!c) return cx_common::Fail(cx_common::ErrorKind::kUnavailable, std::string(kNoListerConn));
  return c;
}

}  // namespace worker::service

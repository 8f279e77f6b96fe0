// The gRPC channel behind a connection the connector made, for the calls and streams that run on
// it. Closing drops the connection's hold on the channel; calls in flight keep theirs.
#pragma once

#include <memory>
#include <mutex>

#include "vestrel/pkg/network/connection.h"

namespace grpc {
class Channel;
}

namespace vestrel::plugin::serverconnector::grpc {

class GrpcConnection final : public network::Closable {
 public:
  explicit GrpcConnection(std::shared_ptr<::grpc::Channel> channel) : channel_(std::move(channel)) {}
  cx_common::Status Close() override;
  // None once closed.
  std::shared_ptr<::grpc::Channel> Channel() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<::grpc::Channel> channel_;
};

// The channel of a connection made by the connector; none for any other or a closed one.
std::shared_ptr<::grpc::Channel> ChannelOf(const network::Connection& conn);

}  // namespace vestrel::plugin::serverconnector::grpc

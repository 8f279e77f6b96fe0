// The API-v3 binding of a linked gRPC service: one action per method that carries the `v3`
// option (extension 50001 of the method options), in the order of the service's methods, each
// decoding its request body with the current codec and calling the method on a connection to
// the process's own gRPC port.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_nimbrelapi_v3/nimbrel/v3/server.h"

namespace grpc {
class Channel;
class ChannelArguments;
}  // namespace grpc

namespace cx_nimbrelapi_v3::nimbrel::v3 {

// The endpoint registration of one service, as the bootstrapper calls it: (context, gateway,
// endpoint, dial options).
using NimbrelApiRegFunc = std::function<cx_common::Status(const cx_common::ContextPtr& ctx, ApiServer& server,
                                                          const std::string& endpoint, const grpc::ChannelArguments& opts)>;

// The descriptor of `serviceName` (full name, "api.CXCommonService") with its client on
// `channel`; fails when no linked schema has the service.
cx_common::Result<ServiceDesc> DescribeService(const std::string& serviceName, std::shared_ptr<grpc::Channel> channel);

// Describes the service on `channel` and registers it; a service no linked schema has is as
// fatal as a malformed action path.
void RegisterServiceConn(ApiServer& server, const std::string& serviceName, std::shared_ptr<grpc::Channel> channel);

// Dials `endpoint` in plain text with `opts`, without waiting for the connection, and registers
// the service on it. The connection lives as long as the gateway.
cx_common::Status RegisterServiceFromEndpoint(const cx_common::ContextPtr& ctx, ApiServer& server,
                                              const std::string& serviceName, const std::string& endpoint,
                                              const grpc::ChannelArguments& opts);

}  // namespace cx_nimbrelapi_v3::nimbrel::v3

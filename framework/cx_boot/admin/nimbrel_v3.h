// The admin service's API-v3 binding: its nine actions under "/nimbrelapi" (the method names,
// but "Health" for Healthy), as the `v3` options of its schema give them.
#pragma once

#include <memory>
#include <string>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"

namespace grpc {
class Channel;
class ChannelArguments;
}  // namespace grpc

namespace cx_nimbrelapi_v3::nimbrel::v3 {
class ApiServer;
}

namespace cx_boot::admin {

// Dials `endpoint` (without waiting for it) and registers the actions on that connection.
cx_common::Status RegisterCXCommonServiceNimbrelV3ApiFromEndpoint(const cx_common::ContextPtr& ctx,
                                                                  cx_nimbrelapi_v3::nimbrel::v3::ApiServer& server,
                                                                  const std::string& endpoint,
                                                                  const grpc::ChannelArguments& opts);
void RegisterCXCommonServiceNimbrelV3ApiConn(cx_nimbrelapi_v3::nimbrel::v3::ApiServer& server,
                                             std::shared_ptr<grpc::Channel> conn);

}  // namespace cx_boot::admin

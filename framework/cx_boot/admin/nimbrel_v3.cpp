#include "framework/cx_boot/admin/nimbrel_v3.h"

#include <grpcpp/grpcpp.h>

#include "framework/cx_nimbrelapi_v3/nimbrel/v3/binding.h"

namespace cx_boot::admin {

namespace v3 = cx_nimbrelapi_v3::nimbrel::v3;

namespace {
constexpr const char* kService = "api.CXCommonService";
}

cx_common::Status RegisterCXCommonServiceNimbrelV3ApiFromEndpoint(const cx_common::ContextPtr& ctx, v3::ApiServer& server,
                                                                  const std::string& endpoint,
                                                                  const grpc::ChannelArguments& opts) {
  return v3::RegisterServiceFromEndpoint(ctx, server, kService, endpoint, opts);
}

void RegisterCXCommonServiceNimbrelV3ApiConn(v3::ApiServer& server, std::shared_ptr<grpc::Channel> conn) {
  v3::RegisterServiceConn(server, kService, std::move(conn));
}

}  // namespace cx_boot::admin

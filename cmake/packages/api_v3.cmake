# The API-v3 gateway: its envelope schema and method annotations, the codec, the registration
# and the HTTP handler (a handler on the framework's HTTP server).
cx_proto_library(cx_nimbrelapi_v3_proto
                 PROTOS framework/cx_nimbrelapi_v3/proto/nimbrel/apiv3/v3.proto
                        framework/cx_nimbrelapi_v3/proto/nimbrelapis/nimbrel/annotations.proto
                        framework/cx_nimbrelapi_v3/proto/nimbrelapis/grpc/annotations.proto
                        framework/cx_nimbrelapi_v3/proto/google/rpc/status.proto
                        framework/cx_nimbrelapi_v3/proto/google/rpc/error_details.proto
                 IMPORT_DIRS framework/cx_nimbrelapi_v3/proto)
cx_package(framework/cx_nimbrelapi_v3/nimbrel/v3
           DEPS cx_nimbrelapi_v3_proto cx_boot_gateway cx_common_pbmask cx_interceptor cx_interceptor_logging_zap_ctxzap
                cx_logger cx_common PkgConfig::HTTPLIB gRPC::grpc++ nlohmann_json::nlohmann_json
           TEST_DEPS cx_nimbrelapi_v3_testproto cx_boot_admin cx_interceptor_logging_zap testing_support)
if(CX_BUILD_TESTS)
  cx_proto_library(cx_nimbrelapi_v3_testproto GRPC
                   PROTOS framework/cx_nimbrelapi_v3/nimbrel/v3/testdata/v3test/v3test.proto
                   IMPORT_DIRS framework/cx_nimbrelapi_v3/nimbrel/v3/testdata
                   DEPS cx_nimbrelapi_v3_proto)
endif()

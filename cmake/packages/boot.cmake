# The bootstrapper's gRPC pieces: the health service.
cx_proto_library(cx_boot_health_proto GRPC
                 PROTOS framework/cx_boot/health/proto/grpc/health/v1/health.proto
                 IMPORT_DIRS framework/cx_boot/health/proto)
cx_package(framework/cx_boot/health DEPS cx_boot_health_proto)
if(CX_BUILD_TESTS)
  cx_program(cx_boot_demo framework/cx_boot/testdata/demo DEPS cx_boot cx_interceptor_testproto)
endif()
if(CX_BUILD_TESTS)
  add_dependencies(cx_boot_test cx_boot_demo)
  cx_test_paths(cx_boot_test CX_DEMO_BIN "$<TARGET_FILE:cx_boot_demo>")
endif()
# The admin service every process serves.
cx_proto_library(cx_boot_admin_proto GRPC
                 PROTOS framework/cx_boot/admin/proto/api/cx_common_service.proto
                 IMPORT_DIRS framework/cx_boot/admin/proto
                 DEPS cx_nimbrelapi_v3_proto)
cx_package(framework/cx_boot/admin DEPS cx_boot_admin_proto cx_nimbrelapi_v3_nimbrel_v3 cx_interceptor cx_interceptor_logging_zap_ctxzap cx_config
           cx_logger cx_common)
if(CX_BUILD_TESTS)
  # The admin tests dump the programs' own local-default configuration files.
  cx_test_paths(cx_boot_admin_test CX_SOURCE_DIR "${CMAKE_SOURCE_DIR}")
endif()
# The REST gateway: HTTP routes to gRPC calls on the process's own port.
cx_package(framework/cx_boot/gateway DEPS cx_common_pbmask cx_common_lang PkgConfig::HTTPLIB gRPC::grpc++ cx_common
           TEST_DEPS cx_boot_admin cx_interceptor_logging_zap cx_interceptor_testproto testing_support)
cx_bench(rest_gateway_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/rest_gateway_bench.cpp
         DEPS cx_boot_admin cx_boot_gateway cx_interceptor_logging_zap cx_interceptor_validate cx_interceptor_panichandler)

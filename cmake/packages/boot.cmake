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
  target_compile_definitions(cx_boot_test PRIVATE CX_DEMO_BIN="$<TARGET_FILE:cx_boot_demo>")
endif()

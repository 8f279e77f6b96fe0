# The gRPC server interceptor chain: chain core, request validation, crash guard, call logger,
# and the call language.
cx_package(framework/cx_common/lang DEPS cx_interceptor_logging_zap_ctxzap TEST_PROGRAM cx_parts)
cx_package(framework/cx_interceptor DEPS cx_interceptor_logging_zap_ctxzap gRPC::grpc++ TEST_DEPS cx_interceptor_testproto)
cx_package(framework/cx_interceptor/validate DEPS cx_interceptor cx_common_lang protobuf::libprotobuf)
cx_package(framework/cx_interceptor/panichandler DEPS cx_interceptor cx_interceptor_logging_zap_ctxzap cx_common)
cx_package(framework/cx_interceptor/logging/zap
           DEPS cx_interceptor cx_interceptor_logging_zap_ctxzap cx_common_pbmask cx_prom cx_config cxgrpc_utils
                cx_query_querylogger cx_nimbrelapi_v3_nimbrel_v3
           TEST_DEPS cx_interceptor_testproto cx_interceptor_panichandler cx_interceptor_validate
                     nlohmann_json::nlohmann_json TEST_PROGRAM cx_parts)
if(CX_BUILD_TESTS OR CX_BUILD_BENCH)
  cx_proto_library(cx_interceptor_testproto GRPC
                   PROTOS framework/cx_interceptor/testdata/cxtest/echo.proto
                   IMPORT_DIRS framework/cx_interceptor/testdata)
endif()
cx_bench(interceptor_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/interceptor_bench.cpp
         DEPS cx_interceptor_logging_zap cx_interceptor_validate cx_interceptor_panichandler cx_interceptor_testproto)
# The access check of services that carry job credentials: shared token or loopback callers.
cx_package(framework/cx_interceptor/auth DEPS cx_interceptor gRPC::grpc++ TEST_DEPS cx_interceptor_testproto testing_support TEST_PROGRAM cx_parts)
# Tracing of served calls: spans, the agent reporter (compact Thrift over UDP), the unary, stream
# and HTTP tracing wrappers.
cx_package(framework/cx_interceptor/tracing DEPS cx_interceptor cx_interceptor_logging_zap_ctxzap gRPC::grpc++ PkgConfig::HTTPLIB
           TEST_DEPS cx_interceptor_tracing_testproto testing_support)
if(CX_BUILD_TESTS)
  cx_proto_library(cx_interceptor_tracing_testproto GRPC
                   PROTOS framework/cx_interceptor/tracing/testdata/tracetest/trace.proto
                   IMPORT_DIRS framework/cx_interceptor/tracing/testdata)
endif()

# The lister's MigrationService server: the nine handlers over the job engine's tables,
# registered with the framework's gRPC server and call chain.
cx_package(lister/internal/service/grpcserver
           DEPS lister_service_scheduler lister_service_apicall lister_service_deal lister_service_models_task
                api_lister_proto cx_boot cx_interceptor cx_interceptor_validate cx_common_pbmask cx_logger cx_common
           TEST_DEPS lister_service_grpcserver_workerclient cx_interceptor_auth cx_interceptor_logging_zap
                     cx_interceptor_panichandler testing_support testing_cloudapi lister_metrics TEST_PROGRAM lister_service_parts)
if(CX_BUILD_TESTS OR CX_BUILD_BENCH)
  # The worker's client stubs built on the lister's schema, which is a superset of the worker's
  # view on the wire: the server's tests call it exactly as a worker does, in one process.
  add_library(lister_service_grpcserver_workerclient STATIC ${CMAKE_SOURCE_DIR}/api/listerclient/client.cpp)
  target_include_directories(lister_service_grpcserver_workerclient PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(lister_service_grpcserver_workerclient PUBLIC api_lister_proto api_worker cx_interceptor cx_common cxgrpc_utils)
  cx_lib_pch_use(lister_service_grpcserver_workerclient)
endif()
cx_bench(migration_service_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/migration_service_bench.cpp
         DEPS lister_service_grpcserver lister_service_grpcserver_workerclient cx_interceptor_auth
              cx_interceptor_logging_zap cx_interceptor_panichandler cx_interceptor_validate lister_service_scheduler)

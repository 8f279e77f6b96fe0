# Distributed rate limiting: the rate-limit servers' result codes and the hand-written binding of
# their service, with the wire tests of their schema (vestrel-server-api/api/metric/v2).
cx_package(vestrel-server-api/api/metric/v2 NAME vestrel_server_api_metric_v2
  DEPS vestrel_server_api
  TEST_DEPS vestrel_server_api_codec TEST_PROGRAM vestrel_server_api_parts)

# The rate limiter's engine: the quota assistant, its windows (sets, containers, the task
# "quota-metric"), the buckets of a window, its gauge and the one-slot sliding window.
cx_package(vestrel/pkg/flow/quota
  DEPS vestrel_flow_data vestrel_model vestrel_model_pb vestrel_log vestrel_server_api vestrel_server_api_metric_v2 vestrel_algorithm
       vestrel_config vestrel_flow_schedule vestrel_metric_lru vestrel_plugin_ratelimiter
       vestrel_plugin_serverconnector vestrel_plugin_localregistry cx_common fmt::fmt
  TEST_DEPS testing_vestrel vestrel_plugin_serverconnector_grpc_ratelimit vestrel_plugin_builtin
            vestrel_plugin_ratelimiter_reject vestrel_plugin_ratelimiter_unirate TEST_PROGRAM vestrel_ratelimit)
# The rate-limiter plugin type and its two built-in plugins ("reject", "unirate").
cx_package(vestrel/pkg/plugin/ratelimiter DEPS vestrel_plugin vestrel_config vestrel_model)
cx_package(vestrel/pkg/plugin/ratelimiter/reject DEPS vestrel_plugin_ratelimiter)
cx_package(vestrel/pkg/plugin/ratelimiter/unirate DEPS vestrel_plugin_ratelimiter vestrel_server_api fmt::fmt
  TEST_DEPS vestrel_plugin_builtin vestrel_plugin_ratelimiter_reject TEST_PROGRAM vestrel_ratelimit)
target_link_libraries(vestrel_plugin_builtin PUBLIC vestrel_plugin_ratelimiter_reject vestrel_plugin_ratelimiter_unirate)
cx_bench(vestrel_quota_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/vestrel_quota_bench.cpp
         DEPS vestrel_flow_quota vestrel_plugin_ratelimiter_unirate vestrel_plugin_ratelimiter_reject
              vestrel_server_api_codec)

# The "grpc" server connector's rate-limit streams, judged against the registry stand-in's
# rate-limit server.
cx_package(vestrel/pkg/plugin/serverconnector/grpc/ratelimit
  DEPS vestrel_plugin_serverconnector vestrel_server_api_metric_v2 vestrel_server_api_codec vestrel_flow_schedule
       vestrel_config vestrel_log vestrel_model gRPC::grpc++ fmt::fmt
  TEST_DEPS testing_vestrel vestrel_plugin_serverconnector_grpc TEST_PROGRAM vestrel_ratelimit)

# The rate-limit record reporter "rateLimitRecord": statistics attached to each window, gauges
# taken in, the deleted windows and the services without rule, the records of a pass and the
# upload pass on its own monitor connection. Its tests run against the registry stand-in's monitor.
cx_package(vestrel/pkg/plugin/statreporter/ratelimit
  DEPS vestrel_flow_quota vestrel_monitor_api vestrel_monitor_api_schema vestrel_plugin_statreporter_basereporter
       vestrel_network vestrel_config vestrel_log vestrel_model cx_common fmt::fmt protobuf::libprotobuf
  TEST_DEPS vestrel_plugin_ratelimiter_reject vestrel_server_api_codec testing_vestrel TEST_PROGRAM vestrel_ratelimit)
target_link_libraries(vestrel_plugin_builtin PUBLIC vestrel_plugin_statreporter_ratelimit)

# Two client processes (vestrel-quota-client, a program built for this test only) sharing a global
# rule through the stand-in run as a program, which the test then kills.
if(CX_BUILD_TESTS)
  cx_program(vestrel-quota-client vestrel/pkg/flow/quota/e2e/client
             DEPS vestrel_flow_quota vestrel_plugin_serverconnector_grpc_ratelimit vestrel_plugin_ratelimiter_reject
                  vestrel_server_api_codec)
  cx_package(vestrel/pkg/flow/quota/e2e TEST_DEPS testing_support)
  add_dependencies(vestrel_flow_quota_e2e_test vestrel-quota-client vestrel-standin)
  cx_test_paths(vestrel_flow_quota_e2e_test QUOTA_CLIENT_BIN "$<TARGET_FILE:vestrel-quota-client>" VESTREL_STANDIN_BIN "$<TARGET_FILE:vestrel-standin>")
endif()

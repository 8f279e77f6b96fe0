# The flow engine's per-call records, control parameters, retry loop, waits on load notifiers
# and plugin lookups (data), and the engine itself: cache-backed loading and the instance lookups.
cx_package(vestrel/pkg/flow/data
           DEPS vestrel_plugin_servicerouter vestrel_plugin_loadbalancer vestrel_plugin_serverconnector
                vestrel_plugin_statreporter vestrel_plugin_localregistry_common vestrel_plugin vestrel_config vestrel_model vestrel_log vestrel_server_api
                cx_common fmt::fmt
           TEST_DEPS vestrel_flow_cbcheck vestrel_server_api_codec)
cx_package(vestrel/pkg/flow
           DEPS vestrel_flow_data vestrel_flow_startup vestrel_flow_report vestrel_flow_quota vestrel_plugin_localregistry vestrel_plugin_subscribe vestrel_model_pb vestrel_config
                vestrel_log cx_common fmt::fmt
           TEST_DEPS vestrel_server_api_codec vestrel_plugin_builtin vestrel_network vestrel_api testing_vestrel)
# A warm GetOneInstance over 10, 1,000 and 10,000 instances from 1, 8 and 32 threads, through the
# built-in plugins over the registry stand-in and through the engine tests' doubles; the smoke run
# checks every answer of both.
cx_bench(vestrel_engine_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/vestrel_engine_bench.cpp
         DEPS vestrel_flow vestrel_plugin_builtin vestrel_network vestrel_server_api_codec testing_vestrel
         SMOKE --benchmark_min_time=0.001)

# The statistics reporters' frame: the enable rule, the base reporter's monitor connections and
# per-cycle stream slots, and the signed lock-step monitor streams. Its tests run against the
# registry stand-in's monitor.
cx_package(vestrel/pkg/plugin/statreporter/basereporter
           DEPS vestrel_plugin_statreporter vestrel_plugin_localregistry vestrel_network vestrel_grpcclient
                vestrel_monitor_api vestrel_plugin_serverconnector_grpc vestrel_config gRPC::grpc++ cx_common
           TEST_DEPS testing_vestrel vestrel_monitor_api_schema vestrel_model_local vestrel_log OpenSSL::Crypto TEST_PROGRAM vestrel_plugins)
# The "stat2Monitor" reporter: the API call counters of one report window and the per-instance
# counters of reported service calls, the records made of them, the upload cycle and the
# configuration report. Its tests run against the registry stand-in's monitor.
cx_package(vestrel/pkg/plugin/statreporter/monitor
           DEPS vestrel_model vestrel_config vestrel_plugin vestrel_monitor_api vestrel_monitor_api_schema
                vestrel_plugin_statreporter_basereporter vestrel_plugin_localregistry vestrel_model_local vestrel_network
                cx_common fmt::fmt nlohmann_json::nlohmann_json
           TEST_DEPS testing_vestrel vestrel_log TEST_PROGRAM vestrel_plugin_statreporters)
# "stat2Monitor" is one of the built-in plugins.
target_link_libraries(vestrel_plugin_builtin PUBLIC vestrel_plugin_statreporter_monitor)
cx_bench(vestrel_stat_reporter_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/vestrel_stat_reporter_bench.cpp
         DEPS vestrel_plugin_statreporter_monitor vestrel_model_local vestrel_log SMOKE --benchmark_min_time=0.001)

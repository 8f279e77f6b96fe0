# The "serviceCache" reporter (cache revision histories, breaker transitions, recover-all
# episodes) and the "serviceRoute" reporter (route outcomes per service in two generations). Their
# tests feed them from the "inmemory" local registry and the router chain and judge their cycles
# against the registry stand-in's monitor.
cx_package(vestrel/pkg/plugin/statreporter/serviceinfo
           DEPS vestrel_plugin_statreporter_basereporter vestrel_plugin_statreporter vestrel_plugin_localregistry
                vestrel_model_pb vestrel_model_local vestrel_model vestrel_config vestrel_network vestrel_monitor_api
                vestrel_monitor_api_schema vestrel_log cx_common fmt::fmt
           TEST_DEPS testing_vestrel vestrel_plugin_localregistry_inmemory vestrel_plugin_servicerouter vestrel_flow_cbcheck
                     vestrel_plugin_statreporter_serviceroute
                     vestrel_plugin_serverconnector_grpc vestrel_log nlohmann_json::nlohmann_json TEST_PROGRAM vestrel_plugin_statreporters)
cx_package(vestrel/pkg/plugin/statreporter/serviceroute
           DEPS vestrel_plugin_statreporter_serviceinfo vestrel_plugin_statreporter_basereporter vestrel_plugin_statreporter
                vestrel_plugin_servicerouter vestrel_plugin_localregistry vestrel_model_pb vestrel_model_local vestrel_model
                vestrel_config vestrel_monitor_api vestrel_log cx_common fmt::fmt
           TEST_DEPS testing_vestrel vestrel_plugin_localregistry_inmemory vestrel_plugin_serverconnector_grpc vestrel_log
                     nlohmann_json::nlohmann_json TEST_PROGRAM vestrel_plugin_statreporters)
# Both are built-in plugins.
target_link_libraries(vestrel_plugin_builtin PUBLIC vestrel_plugin_statreporter_serviceinfo
                      vestrel_plugin_statreporter_serviceroute)
# Route-outcome counting from 1 and 8 threads.
cx_bench(vestrel_route_record_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/vestrel_route_record_bench.cpp
         DEPS vestrel_plugin_statreporter_serviceroute vestrel_plugin_localregistry_inmemory vestrel_server_api_codec vestrel_model_pb vestrel_log SMOKE --benchmark_min_time=0.001)

# The registry client's plugin registry and per-client plugin manager.
cx_package(vestrel/pkg/plugin DEPS vestrel_config vestrel_model vestrel_log cx_common fmt::fmt TEST_PROGRAM vestrel_plugins)
# The task routines the registry client's engine schedules its background work on.
cx_package(vestrel/pkg/flow/schedule DEPS vestrel_clock vestrel_log vestrel_model cx_common fmt::fmt TEST_PROGRAM vestrel_base)
# The LRU cache with owner-decided expiry (the rate limiter's windows).
cx_package(vestrel/pkg/metric/lru DEPS cx_common TEST_PROGRAM vestrel_base)
cx_bench(vestrel_lru_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/vestrel_lru_bench.cpp DEPS vestrel_metric_lru)
# The plugin types' layers: each type's interface and the proxy the manager wraps around its plugins.
cx_package(vestrel/pkg/plugin/alarmreporter DEPS vestrel_plugin)
cx_package(vestrel/pkg/plugin/subscribe DEPS vestrel_plugin vestrel_model)
cx_package(vestrel/pkg/plugin/serverconnector DEPS vestrel_plugin vestrel_model)
cx_package(vestrel/pkg/plugin/localregistry DEPS vestrel_plugin vestrel_model)
cx_package(vestrel/pkg/plugin/outlierdetection DEPS vestrel_plugin vestrel_model)
cx_package(vestrel/pkg/plugin/weightadjuster DEPS vestrel_plugin vestrel_model)
cx_package(vestrel/pkg/plugin/circuitbreaker DEPS vestrel_plugin vestrel_model vestrel_log fmt::fmt TEST_PROGRAM vestrel_plugin_circuitbreakers)
cx_package(vestrel/pkg/plugin/loadbalancer DEPS vestrel_plugin vestrel_model TEST_PROGRAM vestrel_plugin_routing)
cx_package(vestrel/pkg/plugin/statreporter DEPS vestrel_plugin vestrel_model)
cx_package(vestrel/pkg/plugin/servicerouter DEPS vestrel_plugin vestrel_model TEST_PROGRAM vestrel_plugin_routing)
# RegisterVestrelPlugins: every type layer, then the plugins, into the process's registry.
cx_package(vestrel/pkg/plugin/builtin
           DEPS vestrel_plugin vestrel_plugin_alarmreporter vestrel_plugin_circuitbreaker vestrel_plugin_loadbalancer
                vestrel_plugin_localregistry vestrel_plugin_outlierdetection vestrel_plugin_serverconnector
                vestrel_plugin_servicerouter vestrel_plugin_statreporter vestrel_plugin_subscribe
                vestrel_plugin_weightadjuster TEST_PROGRAM vestrel_plugins)
cx_bench(vestrel_route_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/vestrel_route_bench.cpp
         DEPS vestrel_plugin_servicerouter vestrel_plugin_loadbalancer)
# The alarm reporter "alarm2file", which accepts every alarm and does nothing.
cx_package(vestrel/pkg/plugin/alarmreporter/file DEPS vestrel_plugin_alarmreporter)
target_link_libraries(vestrel_plugin_builtin PUBLIC vestrel_plugin_alarmreporter_file)

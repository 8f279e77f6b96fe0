# The instance circuit breakers: what they share (half-open handling), the breakers themselves,
# and the engine's circuit-break checks that turn their decisions into instance states.
cx_package(vestrel/pkg/plugin/circuitbreaker/common
           DEPS vestrel_plugin_circuitbreaker vestrel_plugin_localregistry vestrel_model_local vestrel_metric
                vestrel_config vestrel_log cx_common fmt::fmt
           TEST_DEPS vestrel_flow_cbcheck TEST_PROGRAM vestrel_plugin_circuitbreakers)
cx_package(vestrel/pkg/flow/cbcheck
           DEPS vestrel_flow_schedule vestrel_plugin_circuitbreaker vestrel_plugin_localregistry vestrel_model_local
                vestrel_clock vestrel_config vestrel_log cx_common fmt::fmt TEST_PROGRAM vestrel_plugin_circuitbreakers)
# cbcheck's tests use the breakers' shared test records (header only).
cx_package(vestrel/pkg/plugin/circuitbreaker/errorcount DEPS vestrel_plugin_circuitbreaker_common vestrel_plugin
           TEST_DEPS vestrel_flow_cbcheck)
cx_package(vestrel/pkg/plugin/circuitbreaker/errorrate DEPS vestrel_plugin_circuitbreaker_common vestrel_plugin
           TEST_DEPS vestrel_flow_cbcheck TEST_PROGRAM vestrel_plugin_circuitbreakers)
cx_package(vestrel/pkg/plugin/circuitbreaker/errorcheck DEPS vestrel_plugin_circuitbreaker_common vestrel_plugin
           TEST_DEPS vestrel_flow_cbcheck TEST_PROGRAM vestrel_plugin_circuitbreakers)
# RegisterVestrelPlugins registers the three breakers (this file comes after vestrel_plugin.cmake).
target_link_libraries(vestrel_plugin_builtin PUBLIC vestrel_plugin_circuitbreaker_errorcount
                      vestrel_plugin_circuitbreaker_errorrate vestrel_plugin_circuitbreaker_errorcheck)
# Stat from 1 and 8 threads on one instance, one check over 1,000 instances and three breakers;
# the smoke run checks both.
cx_bench(vestrel_breaker_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/vestrel_breaker_bench.cpp
         DEPS vestrel_plugin_circuitbreaker_errorcount vestrel_plugin_circuitbreaker_errorrate
              vestrel_plugin_circuitbreaker_errorcheck vestrel_flow_cbcheck
         SMOKE --benchmark_min_time=0.001)
# The outlier-detection task: walks the cached services and probes due instances on its workers
# (its tests use the breakers' shared test records, header only).
cx_package(vestrel/pkg/flow/detect
           DEPS vestrel_flow_cbcheck vestrel_flow_schedule vestrel_plugin_outlierdetection vestrel_plugin_localregistry
                vestrel_model_local vestrel_clock vestrel_config vestrel_log cx_common fmt::fmt)
# The engine's task routines in scheduling order and its per-service tasks.
cx_package(vestrel/pkg/flow/startup
           DEPS vestrel_flow_detect vestrel_flow_cbcheck vestrel_flow_schedule vestrel_plugin vestrel_config vestrel_model
                vestrel_log cx_common)

# The "inmemory" local registry: lookups, loads, instance properties, answer handlers and upkeep
# over the cache entries and files. Its tests drive it through a connector of their own and,
# end to end, through the "grpc" connector against the registry stand-in.
cx_package(vestrel/pkg/plugin/localregistry/inmemory
  DEPS vestrel_plugin_localregistry_common vestrel_plugin_localregistry vestrel_plugin_serverconnector
       vestrel_plugin_servicerouter vestrel_plugin_loadbalancer vestrel_plugin vestrel_config vestrel_algorithm
       vestrel_model_pb vestrel_model vestrel_log vestrel_server_api vestrel_server_api_codec cx_common fmt::fmt
  TEST_DEPS testing_vestrel vestrel_plugin_serverconnector_grpc)
# The local registry is one of the built-in plugins.
target_link_libraries(vestrel_plugin_builtin PUBLIC vestrel_plugin_localregistry_inmemory)
# A warm instance lookup of 10, 1,000 and 10,000 instances from 1 and 8 threads.
cx_bench(vestrel_inmemory_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/vestrel_inmemory_bench.cpp
         DEPS vestrel_plugin_localregistry_inmemory vestrel_clock SMOKE --benchmark_min_time=0.001)

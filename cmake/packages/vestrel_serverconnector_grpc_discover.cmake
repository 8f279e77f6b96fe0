# The discover connector of the "grpc" server connector: update tasks per service event key on
# discover and watch streams, and the system routine for the registry's own discover service.
# Its tests run against registry stand-ins on loopback.
cx_package(vestrel/pkg/plugin/serverconnector/grpc/discover
  DEPS vestrel_plugin_serverconnector vestrel_plugin_serverconnector_common vestrel_plugin_localregistry_common
       vestrel_grpcclient vestrel_network vestrel_config vestrel_log vestrel_model vestrel_model_pb vestrel_server_api
       gRPC::grpc++ fmt::fmt
  TEST_DEPS testing_vestrel vestrel_plugin_serverconnector_grpc)
target_link_libraries(vestrel_plugin_serverconnector_grpc PUBLIC vestrel_plugin_serverconnector_grpc_discover)
# Watch fan-out over the stand-in and one 10,000-instance answer from receipt to event; the smoke
# run checks both.
cx_bench(vestrel_discover_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/vestrel_discover_bench.cpp
         DEPS vestrel_plugin_serverconnector_grpc testing_vestrel GTest::gtest
         SMOKE --benchmark_min_time=0.001)

# The registry's request signatures (service, client and monitor forms) and where calls and
# stream messages carry them.
cx_package(vestrel/pkg/grpcclient DEPS vestrel_server_api cx_common OpenSSL::Crypto fmt::fmt
  TEST_DEPS vestrel_monitor_api TEST_PROGRAM vestrel_units)
# What the server connectors' calls share: request ids, call contexts, network errors, the
# answer-code classes and the request conversions.
cx_package(vestrel/pkg/plugin/serverconnector/common
  DEPS vestrel_network vestrel_model vestrel_server_api gRPC::grpc++ fmt::fmt TEST_PROGRAM vestrel_plugins)
# The "grpc" server connector: the connection creator and the registry's unary calls. Its tests
# run against the registry stand-in on loopback.
cx_package(vestrel/pkg/plugin/serverconnector/grpc
  DEPS vestrel_plugin_serverconnector vestrel_plugin_serverconnector_common vestrel_grpcclient vestrel_network
       vestrel_config vestrel_algorithm vestrel_server_api cx_common_pbmask gRPC::grpc++ fmt::fmt
       vestrel_plugin_serverconnector_grpc_ratelimit
  TEST_DEPS testing_vestrel TEST_PROGRAM vestrel_plugins)
# The connector is one of the built-in plugins.
target_link_libraries(vestrel_plugin_builtin PUBLIC vestrel_plugin_serverconnector_grpc)

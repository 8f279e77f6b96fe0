# The dynamic-weight connector of the "grpc" server connector: query and report tasks on the
# registry's dynamic-weight cluster. Its tests run against the registry stand-in on loopback.
cx_package(vestrel/pkg/plugin/serverconnector/grpc/dynamicweight
  DEPS vestrel_plugin_serverconnector vestrel_plugin_serverconnector_common vestrel_plugin_localregistry_common
       vestrel_network vestrel_log vestrel_model vestrel_model_pb vestrel_server_api gRPC::grpc++ fmt::fmt
  TEST_DEPS testing_vestrel vestrel_plugin_serverconnector_grpc TEST_PROGRAM vestrel_plugins)
target_link_libraries(vestrel_plugin_serverconnector_grpc PUBLIC vestrel_plugin_serverconnector_grpc_dynamicweight)

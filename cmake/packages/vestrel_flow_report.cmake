# The engine's two report tasks: the client report (location learnt back and kept in
# "client_info.json") and the configuration report through the statistics reporters. Tests run
# the client report through the "grpc" connector against the registry stand-in.
cx_package(vestrel/pkg/flow/report
           DEPS vestrel_flow_schedule vestrel_model vestrel_config vestrel_log vestrel_plugin
                vestrel_plugin_serverconnector vestrel_plugin_localregistry vestrel_server_api cx_common fmt::fmt
           TEST_DEPS testing_vestrel vestrel_plugin_serverconnector_grpc vestrel_plugin_localregistry_common
                     vestrel_model_local vestrel_network TEST_PROGRAM vestrel_units)

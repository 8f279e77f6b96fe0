# What both programs install at start: the registry client behind the framework's registration
# and the internal storage client's lookup, the fatal end of the process and the profiling server.
# Its tests run the client against the in-process registry stand-in.
cx_package(cmd/common
           DEPS cxgrpc_discovery_vestrel internal_trelkit vestrel_api vestrel_config cx_logger cx_common PkgConfig::HTTPLIB
           TEST_DEPS testing_vestrel testing_support)

# Both programs as processes with registration on, against the registry stand-in's program.
cx_package(cmd/common/e2e TEST_DEPS testing_cloudapi testing_vabo testing_support testing_listerstub PkgConfig::HTTPLIB)
if(TARGET cmd_common_e2e_test)
  add_dependencies(cmd_common_e2e_test kevrane trulmet vestrel-standin)
  cx_test_paths(cmd_common_e2e_test CX_KEVRANE_BIN "$<TARGET_FILE:kevrane>" CX_TRULMET_BIN "$<TARGET_FILE:trulmet>" VESTREL_STANDIN_BIN "$<TARGET_FILE:vestrel-standin>")
endif()

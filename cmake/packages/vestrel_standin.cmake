# The registry's result codes and their texts, for both schema versions (headers beside the
# schemas: vestrel-server-api/api/v1/model/codes.h, v2/model/codes.h).
cx_package(vestrel-server-api/api/codes NAME vestrel_server_api_codes TEST_PROGRAM vestrel_server_api_parts)

# The version-1 batch helpers over the generated records, with the wire tests of the schemas of
# rate limits, flux, mesh, client report, discover and dynamic weight.
cx_package(vestrel-server-api/api/v1/model NAME vestrel_server_api_v1
  DEPS vestrel_server_api vestrel_server_api_codes
  TEST_DEPS vestrel_server_api_codec TEST_PROGRAM vestrel_server_api_parts)

# The registry stand-in (with the in-process consumer stand-in beside it) and its program.
cx_package(testing/vestrel
  DEPS cx_common vestrel_server_api vestrel_monitor_api PkgConfig::YAMLCPP nlohmann_json::nlohmann_json
       OpenSSL::Crypto Threads::Threads
  TEST_DEPS testing_support vestrel_server_api_metric_v2)
cx_program(vestrel-standin testing/vestrel/cmd DEPS testing_vestrel)
if(TARGET testing_vestrel_test)
  # The raw-channel tests start the built program as a separate process.
  add_dependencies(testing_vestrel_test vestrel-standin)
  cx_test_paths(testing_vestrel_test VESTREL_STANDIN_BIN "$<TARGET_FILE:vestrel-standin>")
endif()

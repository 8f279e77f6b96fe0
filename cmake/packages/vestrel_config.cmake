# The registry client's configuration tree. The built-in server tables are deployment data in
# builtin_servers.yaml, compiled into the library so that no file has to be found at run time.
set(VESTREL_BUILTIN_SERVERS_YAML ${CMAKE_SOURCE_DIR}/vestrel/pkg/config/builtin_servers.yaml)
file(READ ${VESTREL_BUILTIN_SERVERS_YAML} VESTREL_BUILTIN_SERVERS_TEXT)
configure_file(${CMAKE_SOURCE_DIR}/vestrel/pkg/config/builtin_servers_data.cpp.in
               ${CMAKE_BINARY_DIR}/generated/vestrel/config/builtin_servers_data.cpp @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VESTREL_BUILTIN_SERVERS_YAML})
cx_package(vestrel/pkg/config DEPS vestrel_model vestrel_algorithm vestrel_log cx_config cx_common
           nlohmann_json::nlohmann_json)
target_sources(vestrel_config PRIVATE ${CMAKE_BINARY_DIR}/generated/vestrel/config/builtin_servers_data.cpp)

# vestrel-cli itself is made with the registry client's other helpers (vestrel.cmake).
if(CX_BUILD_TESTS)
  # The command as a user runs it: the golden input prints the golden tree.
  add_test(NAME vestrel_cli_config
           COMMAND sh -c "\"$1\" config \"$2\" | cmp - \"$3\"" vestrel-cli-config $<TARGET_FILE:vestrel-cli>
                   ${CMAKE_SOURCE_DIR}/vestrel/pkg/config/testdata/default_input.yaml
                   ${CMAKE_SOURCE_DIR}/vestrel/pkg/config/testdata/default_configuration.yaml)
endif()

# The native route client: the library (records, helpers, the process-wide state), its start-up
# unit that runs before `main` in every program linked with ruvoapi_link_startup, and ruvo-cli.
cx_package(ruvoapi DEPS cx_common TEST_PROGRAM ruvoapi TEST_DEPS testing_support testing_ruvoagent)

# An OBJECT library, so that its one unit is linked whole into each program: taken from a static
# archive, nothing would refer to it and the linker would drop its static initialiser.
add_library(ruvoapi_startup OBJECT ${CMAKE_SOURCE_DIR}/ruvoapi/startup/startup.cpp)
target_include_directories(ruvoapi_startup PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(ruvoapi_startup PRIVATE ${CX_WARNINGS})
target_link_libraries(ruvoapi_startup PUBLIC ruvoapi)
cx_lib_pch_use(ruvoapi_startup)

# ruvoapi_link_startup(<program>): the program runs the route client's start-up before `main`.
function(ruvoapi_link_startup target)
  target_link_libraries(${target} PRIVATE ruvoapi_startup)
endfunction()

cx_package(tools/ruvo-cli/command DEPS ruvoapi TEST_PROGRAM ruvoapi)
cx_program(ruvo-cli tools/ruvo-cli DEPS tools_ruvo_cli_command)
ruvoapi_link_startup(ruvo-cli)

if(CX_BUILD_TESTS)
  # A program linked as the lister is, which shows the global state first thing in `main`.
  cx_program(ruvoapi-startup-probe ruvoapi/startup/probe DEPS ruvoapi)
  ruvoapi_link_startup(ruvoapi-startup-probe)
  # A process of the host in the caller table of a given directory, for the multi-process tests.
  cx_program(ruvo_caller_probe ruvoapi/caller_probe DEPS ruvoapi)
  # kevrane is built once for its start-up test: linking it is slow.
  add_dependencies(ruvoapi_test ruvoapi-startup-probe ruvo-cli ruvo_caller_probe kevrane)
  cx_test_paths(ruvoapi_test RUVOAPI_PROBE_BIN "$<TARGET_FILE:ruvoapi-startup-probe>" RUVO_CLI_BIN "$<TARGET_FILE:ruvo-cli>"
    RUVO_CALLER_PROBE_BIN "$<TARGET_FILE:ruvo_caller_probe>" KEVRANE_BIN "$<TARGET_FILE:kevrane>")
endif()

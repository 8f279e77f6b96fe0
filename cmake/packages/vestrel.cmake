# The registry client's foundations: errors, keys and tables (model).
cx_package(vestrel/pkg/model DEPS cx_common fmt::fmt)
# The cached clock, the path tree, the small algorithms and the named hash functions.
cx_package(vestrel/pkg/clock DEPS vestrel_model cx_common TEST_PROGRAM vestrel_base)
cx_package(vestrel/pkg/trie TEST_PROGRAM vestrel_units)
cx_package(vestrel/pkg/algorithm DEPS vestrel_model cx_common TEST_PROGRAM vestrel_base)
cx_package(vestrel/pkg/algorithm/hash DEPS cx_common PkgConfig::MURMURHASH TEST_PROGRAM vestrel_units)
# The five logger slots of each client version and the file-logger kind.
cx_package(vestrel/pkg/log DEPS vestrel_model cx_logger cx_common fmt::fmt TEST_PROGRAM vestrel_base)
# vestrel-cli: the client's helpers from the command line.
cx_package(tools/vestrel-cli/command DEPS vestrel_algorithm vestrel_algorithm_hash vestrel_config vestrel_model cx_boot fmt::fmt)
# Its client subcommands over the registry client's public interface, tested as processes
# against the registry stand-in's program.
cx_package(tools/vestrel-cli/client DEPS tools_vestrel_cli_command vestrel_api vestrel_flow vestrel_config vestrel_model
           TEST_DEPS testing_support)
cx_program(vestrel-cli tools/vestrel-cli DEPS tools_vestrel_cli_command tools_vestrel_cli_client)
if(CX_BUILD_TESTS)
  add_dependencies(tools_vestrel_cli_command_test vestrel-cli)
  cx_test_paths(tools_vestrel_cli_command_test CX_VESTREL_CLI_BIN "$<TARGET_FILE:vestrel-cli>")
  add_dependencies(tools_vestrel_cli_client_test vestrel-cli vestrel-standin)
  cx_test_paths(tools_vestrel_cli_client_test CX_VESTREL_CLI_BIN "$<TARGET_FILE:vestrel-cli>" VESTREL_STANDIN_BIN "$<TARGET_FILE:vestrel-standin>")
endif()
cx_bench(vestrel_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/vestrel_bench.cpp DEPS vestrel_algorithm vestrel_algorithm_hash)

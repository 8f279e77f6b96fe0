# vabo-cli: the storage client's operations from the command line.
cx_package(tools/vabo-cli/command DEPS trelkit trelkit_ext internal_trelkit internal_trelkit_bucket cx_boot fennic cx_common)
cx_program(vabo-cli tools/vabo-cli DEPS tools_vabo_cli_command)
if(TARGET testing_vabo_test)
  # The stand-in judges what the command line sends: in-process over test rows, and the program
  # against the stand-in program.
  target_link_libraries(testing_vabo_test PRIVATE tools_vabo_cli_command)
  add_dependencies(testing_vabo_test vabo-cli)
  cx_test_paths(testing_vabo_test VABO_CLI_BIN "$<TARGET_FILE:vabo-cli>")
endif()

# The SQL access layer under the ORM (values, the driver interface, the pool), its drivers, and
# yelt-cli, which runs SQL through it. Each driver's client library is linked by its driver's
# package only; the layer's headers include none of them. Their tests share the program
# yelt_sqldb_test: the layer's own, the drivers' conformance table (conformance_test.cpp, a row
# per driver registered through sqldb_testing.h) and yelt-cli's child-process tests.
find_package(absl REQUIRED)      # absl::time (named time zones)
find_package(SQLite3 REQUIRED)   # SQLite::SQLite3

cx_package(tavesk/components/yelt/sqldb DEPS cx_common TEST_PROGRAM yelt_sqldb TEST_DEPS testing_support)
target_link_libraries(tavesk_components_yelt_sqldb PRIVATE absl::time)
cx_package(tavesk/components/yelt/sqldb/sqlite DEPS tavesk_components_yelt_sqldb TEST_PROGRAM yelt_sqldb
           TEST_DEPS testing_support)
target_link_libraries(tavesk_components_yelt_sqldb_sqlite PRIVATE SQLite::SQLite3)

# cx_boot for its flag parser, the one every program reads its flags with.
cx_package(tools/yelt-cli/command DEPS tavesk_components_yelt_sqldb tavesk_components_yelt_sqldb_sqlite cx_boot
           TEST_PROGRAM yelt_sqldb TEST_DEPS testing_support)
cx_program(yelt-cli tools/yelt-cli DEPS tools_yelt_cli_command)

if(TARGET yelt_sqldb_test)
  add_dependencies(yelt_sqldb_test yelt-cli)
  cx_test_paths(yelt_sqldb_test YELT_CLI_BIN "$<TARGET_FILE:yelt-cli>")
endif()

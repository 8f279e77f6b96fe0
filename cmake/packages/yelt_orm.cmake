# The ORM on the SQL access layer (yelt.cmake and yelt_drivers.cmake, read before this file); its
# "ruvo" addresses are looked up through the route binding. yelt-cli's "dsn" command shows the
# connection text it makes. The ORM's tests register aliases on SQLite and on the live servers.
# The framework's local date forms in named zones, for the engine's time texts.
cx_package(framework/cx_common/datezone DEPS cx_common absl::time TEST_PROGRAM yelt)
# cx_boot: the schema commands read their flags with the framework's parser.
cx_package(tavesk/components/yelt DEPS tavesk_components_yelt_sqldb tavesk_components_nameservice_ruvo cx_common_datezone
           cx_boot
           TEST_PROGRAM yelt TEST_DEPS testing_support testing_sqlpeers tavesk_components_yelt_sqldb_sqlite)
# yelt-cli runs its statements and its "orm" commands through the ORM, on any of the three drivers.
target_link_libraries(tools_yelt_cli_command PUBLIC tavesk_components_yelt tavesk_components_yelt_sqldb_postgres
                      tavesk_components_yelt_sqldb_mysql)

if(CX_BUILD_TESTS)
  set_tests_properties(yelt PROPERTIES FIXTURES_REQUIRED sql_peers
                       ENVIRONMENT CX_SQL_PEERS_FILE=${CX_SQL_PEERS_DIR}/peers.env)
endif()

# yelt-cli e2e, run as a program on SQLite and the live servers: the test program yelt_e2e.
cx_package(tools/yelt-cli/e2e TEST_PROGRAM yelt_e2e TEST_DEPS testing_support testing_sqlpeers)
if(TARGET yelt_e2e_test)
  add_dependencies(yelt_e2e_test yelt-cli)
  cx_test_paths(yelt_e2e_test YELT_CLI_BIN "$<TARGET_FILE:yelt-cli>")
  set_tests_properties(yelt_e2e PROPERTIES FIXTURES_REQUIRED sql_peers
                       ENVIRONMENT CX_SQL_PEERS_FILE=${CX_SQL_PEERS_DIR}/peers.env)
endif()

# The ORM's statement building, query log and bulk inserts (bench/README.md); its smoke run uses
# the live servers.
cx_bench(yelt_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/yelt_bench.cpp
         DEPS tavesk_components_yelt tavesk_components_yelt_sqldb_sqlite tavesk_components_yelt_sqldb_postgres
              tavesk_components_yelt_sqldb_mysql testing_sqlpeers SMOKE --benchmark_min_time=0.001)
if(TARGET yelt_bench AND CX_BUILD_TESTS)
  set_tests_properties(yelt_bench_smoke PROPERTIES FIXTURES_REQUIRED sql_peers
                       ENVIRONMENT CX_SQL_PEERS_FILE=${CX_SQL_PEERS_DIR}/peers.env)
endif()

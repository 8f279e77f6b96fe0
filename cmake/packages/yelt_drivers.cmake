# The PostgreSQL (libpq) and MySQL (libmariadb) drivers of the SQL access layer, each library
# linked by its driver's package only, and the live servers their tests share: scripts/sql-peers
# starts one PostgreSQL and one MariaDB on loopback once per test run (the CTest fixture
# sql_peers), testing/sqlpeers reads what it wrote.
find_package(PostgreSQL REQUIRED)  # PostgreSQL::PostgreSQL
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)

cx_package(tavesk/components/yelt/sqldb/postgres DEPS tavesk_components_yelt_sqldb TEST_PROGRAM yelt_sqldb
           TEST_DEPS testing_sqlpeers testing_support)
target_link_libraries(tavesk_components_yelt_sqldb_postgres PRIVATE PostgreSQL::PostgreSQL)
cx_package(tavesk/components/yelt/sqldb/mysql DEPS tavesk_components_yelt_sqldb TEST_PROGRAM yelt_sqldb
           TEST_DEPS testing_sqlpeers testing_support)
target_link_libraries(tavesk_components_yelt_sqldb_mysql PRIVATE PkgConfig::MARIADB)
if(CX_BUILD_TESTS OR CX_BUILD_BENCH)  # it checks with GoogleTest, found only for those
  cx_package(testing/sqlpeers DEPS tavesk_components_yelt_sqldb_postgres tavesk_components_yelt_sqldb_mysql GTest::gtest)
endif()

if(CX_BUILD_TESTS)
  set(CX_SQL_PEERS_DIR ${CMAKE_BINARY_DIR}/sql-peers)
  add_test(NAME sql_peers_start COMMAND ${CMAKE_SOURCE_DIR}/scripts/sql-peers start ${CX_SQL_PEERS_DIR})
  add_test(NAME sql_peers_stop COMMAND ${CMAKE_SOURCE_DIR}/scripts/sql-peers stop ${CX_SQL_PEERS_DIR})
  set_tests_properties(sql_peers_start PROPERTIES FIXTURES_SETUP sql_peers TIMEOUT 300)
  set_tests_properties(sql_peers_stop PROPERTIES FIXTURES_CLEANUP sql_peers TIMEOUT 300)
  # Every test program that opens a server.
  set_tests_properties(yelt_sqldb PROPERTIES FIXTURES_REQUIRED sql_peers
                       ENVIRONMENT CX_SQL_PEERS_FILE=${CX_SQL_PEERS_DIR}/peers.env)
  # The script itself, on servers of its own: a server that cannot start fails the set-up when
  # they are required and makes the live cases skip when not; stop leaves nothing behind.
  add_test(NAME sql_peers_script COMMAND ${CMAKE_SOURCE_DIR}/scripts/sql-peers-test $<TARGET_FILE:yelt_sqldb_test>)
  set_tests_properties(sql_peers_script PROPERTIES TIMEOUT 300 LABELS waits)
endif()

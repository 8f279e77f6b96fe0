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

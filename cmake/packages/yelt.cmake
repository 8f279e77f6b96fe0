# The SQL access layer under the ORM (values, the driver interface, the pool), its drivers, and
# yelt-cli, which runs SQL through it. Each driver's client library is linked by its driver's
# package only; the layer's headers include none of them.
find_package(absl REQUIRED)      # absl::time (named time zones)
find_package(SQLite3 REQUIRED)   # SQLite::SQLite3

cx_package(tavesk/components/yelt/sqldb DEPS cx_common TEST_PROGRAM yelt_sqldb TEST_DEPS testing_support)
target_link_libraries(tavesk_components_yelt_sqldb PRIVATE absl::time)

# The lister's own files in its default bucket as listing sources: the failed-file lister of
# retry jobs and the reader of uploaded "dravo_" line sources.
cx_package(lister/pkg/lister/dravovabo
           DEPS lister_lister lister_defaultVaboClient trelkit fennic cx_config cx_logger cx_common
           TEST_DEPS testing_vabo lister_resultfile api_lister TEST_PROGRAM lister_listers)

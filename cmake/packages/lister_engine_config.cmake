# The lister's job engine, its first pieces: the configuration record with its rules and
# overrides, the request-rate and bandwidth limit policy, the source-lister factory with the
# object filters, and the store directories.
cx_package(lister/internal/service/conf DEPS cx_config cx_logger cx_common cxgrpc_utils fennic TEST_PROGRAM lister_service_parts)
cx_package(lister/internal/service/deal
           DEPS lister_service_conf lister_service_models_task cx_logger cx_common
                nlohmann_json::nlohmann_json TEST_PROGRAM lister_service_parts)
# The store directories and the restart recovery, which hands every stored job to the engine.
cx_package(lister/internal/service/backup
           DEPS lister_service_listing lister_service_scheduler lister_service_taskupload lister_service_models
                lister_service_models_task lister_defaultVaboClient lister_jobstore cx_logger cx_common
                nlohmann_json::nlohmann_json
           TEST_DEPS testing_support testing_cloudapi lister_metrics lister_service_vabocall TEST_PROGRAM lister_service_parts)
cx_bench(backup_recover_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/backup_recover_bench.cpp DEPS lister_service_backup)
cx_package(lister/internal/service/tasks
           DEPS lister_service_conf lister_service_models_task lister_lister lister_lister_aws lister_lister_s3protocol
                lister_lister_ks3 lister_lister_kodo lister_lister_vabo lister_lister_innervabo lister_lister_urls
                lister_lister_local lister_lister_oss lister_lister_obs lister_lister_bos lister_lister_ufile lister_lister_uss lister_lister_azure lister_lister_pemmet lister_jobstore fennic cx_logger cx_common
           TEST_DEPS testing_pemmet lister_service_models_dravo TEST_PROGRAM lister_service_parts)
# The job's two listing passes: the counting pass with its scan reports and the cutting pass that
# hands frags to the dispatch, both resuming from the job store's markers.
cx_package(lister/internal/service/listing
           DEPS lister_service_tasks lister_service_scheduler lister_service_models lister_service_models_task
                lister_service_apicall lister_service_conf lister_lister lister_lister_dravovabo api_lister_proto
                lister_jobstore cx_logger cx_common
           TEST_DEPS testing_support testing_cloudapi testing_vabo lister_lister_local TEST_PROGRAM lister_service_parts)
cx_bench(listing_cut_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/listing_cut_bench.cpp
         DEPS lister_service_listing lister_lister_vabo testing_vabo trelkit)

# The lister's result files in vabo: the per-job upload state of the failed-file list and the
# report form with its store mirror, and their writer.
cx_package(lister/internal/service/taskupload
           DEPS lister_service_models_task lister_jobstore cx_logger cx_common nlohmann_json::nlohmann_json
           TEST_DEPS testing_support TEST_PROGRAM lister_service_parts)
cx_package(lister/internal/service/vabocall
           DEPS lister_service_taskupload lister_service_apicall lister_service_conf lister_lister_dravovabo
                lister_metrics lister_jobstore lister_resultfile api_lister_proto trelkit cx_logger cx_common
           TEST_DEPS testing_vabo testing_cloudapi testing_support lister_service_models_task api_lister fennic)
cx_bench(resultfile_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/resultfile_bench.cpp
         DEPS lister_service_vabocall testing_vabo testing_support api_lister_proto)

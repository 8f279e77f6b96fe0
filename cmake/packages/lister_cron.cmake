# The lister's job-intake and job-state crons.
cx_package(lister/internal/service/cron
           DEPS lister_service_scheduler lister_service_innercall lister_service_apicall lister_service_conf
                lister_service_deal lister_service_models_task lister_defaultVaboClient lister_metrics api_lister
                lister_jobstore fennic cx_logger cx_common nlohmann_json::nlohmann_json
           TEST_DEPS testing_cloudapi testing_support cx_prom PkgConfig::HTTPLIB TEST_PROGRAM lister_service_parts)

# kevrane as a process against the stand-ins, with a scripted worker (the worker's own client of
# the MigrationService: that schema's view only, so no lister library is linked here).
cx_package(cmd/lister/e2e
           TEST_DEPS testing_cloudapi testing_vabo testing_support api_listerclient cx_interceptor_auth
                     PkgConfig::HTTPLIB gRPC::grpc++ nlohmann_json::nlohmann_json)
if(CX_BUILD_TESTS)
  add_dependencies(cmd_lister_e2e_test kevrane)
  cx_test_paths(cmd_lister_e2e_test CX_KEVRANE_BIN "$<TARGET_FILE:kevrane>")
endif()

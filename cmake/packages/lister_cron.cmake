# The lister's job-intake and job-state crons.
cx_package(lister/internal/service/cron
           DEPS lister_service_scheduler lister_service_innercall lister_service_apicall lister_service_conf
                lister_service_deal lister_service_models_task lister_defaultVaboClient lister_metrics lister_api
                lister_utils fennic cx_logger cx_common nlohmann_json::nlohmann_json
           TEST_DEPS testing_cloudapi testing_support cx_prom PkgConfig::HTTPLIB)

# The lister's control-plane side: the cloud API records and client, the calls with their tries,
# the job list fetch and job construction, and the decryption of the secrets the control plane
# hands out. The stand-in control plane gains a job table and report records for them.
target_link_libraries(testing_cloudapi PUBLIC nlohmann_json::nlohmann_json)

cx_package(lister/tools/aesTool DEPS cx_common cx_config OpenSSL::Crypto TEST_DEPS testing_cloudapi TEST_PROGRAM lister_service_parts)
cx_package(lister/internal/service/models/dravo
           DEPS quenlorcloud_common quenlorcloud_common_http wendle_genapis wendle_genapis_proto cx_common_pbmask
                cx_common fennic nlohmann_json::nlohmann_json
           TEST_DEPS testing_cloudapi TEST_PROGRAM lister_service_parts)
cx_package(lister/internal/service/apicall
           DEPS lister_service_models_dravo lister_service_models_task lister_metrics cx_logger cx_config cx_common
           TEST_DEPS testing_cloudapi cx_prom TEST_PROGRAM lister_service_parts)
cx_package(lister/internal/service/innercall
           DEPS lister_service_apicall lister_service_models_dravo lister_service_models_task lister_tools_aesTool
                lister_metrics cx_logger cx_config cx_common nlohmann_json::nlohmann_json
           TEST_DEPS testing_cloudapi cx_prom TEST_PROGRAM lister_service_parts)

# The stand-in's own tests drive it with the signed client.
if(TARGET testing_cloudapi_test)
  target_link_libraries(testing_cloudapi_test PRIVATE quenlorcloud_common)
endif()

# The stand-in control plane as a program, for local runs of the lister.
cx_program(cloudapi-standin testing/cloudapi/cmd DEPS testing_cloudapi)

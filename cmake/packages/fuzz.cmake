# The fuzz targets (fuzz/): one per decoder of bytes from outside the process, each over the
# project's own decoding entry point. cx_fuzz_target (cmake/cx.cmake) builds each for the test
# build's runner, or for libFuzzer in the CX_FUZZ build.
if(CX_BUILD_TESTS AND NOT CX_FUZZ)
  add_library(cx_fuzz_replay STATIC ${CMAKE_SOURCE_DIR}/fuzz/driver/replay_main.cpp)
  target_compile_options(cx_fuzz_replay PRIVATE ${CX_WARNINGS})
  # scripts/fuzz configures a build without the tests; what only the tests use must stay out of it.
  add_test(NAME fuzz_build_configures
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz --configure ${CMAKE_BINARY_DIR}/fuzz-configure)
endif()

cx_fuzz_target(lister_config DEPS lister_service_conf cx_config cx_logger)

# The frag, frag-result and job-description messages as the lister and the worker read them.
cx_fuzz_target(msg_frag DEPS lister_service_models api_lister_proto api_worker_proto cx_common_pbmask fennic MUTATIONS 1400)
cx_fuzz_target(msg_frag_result DEPS lister_service_models_task api_lister_proto cx_common_pbmask MUTATIONS 800)
cx_fuzz_target(msg_jobinfo DEPS worker_transfer api_lister_workerview_proto cx_common_pbmask MUTATIONS 1000)

# The control plane's answers: the job list, and the job state and description with its secrets.
cx_fuzz_target(controlplane_joblist MUTATIONS 220
               DEPS lister_service_innercall lister_service_apicall lister_service_models_dravo
                    lister_tools_aesTool quenlorcloud_common_http fennic cx_logger cx_common)
cx_fuzz_target(controlplane_jobstate MUTATIONS 270
               DEPS lister_service_innercall lister_service_apicall lister_service_models_dravo
                    lister_service_models_task lister_tools_aesTool quenlorcloud_common_http fennic cx_logger
                    cx_common)

# The incremental-listing queue (lister/pkg/pemmet, lister/pkg/lister/pemmet) and the registry client (vestrel).
cx_fuzz_target(queue_frame DEPS lister_pemmet lister_pemmet_proto cx_common MUTATIONS 10000)
cx_fuzz_target(queue_event DEPS lister_lister_pemmet cx_common MUTATIONS 2000)
cx_fuzz_target(registry_cache DEPS vestrel_plugin_localregistry_common vestrel_model_pb vestrel_model_local vestrel_server_api_codec
               vestrel_server_api cx_common protobuf::libprotobuf MUTATIONS 1000)
cx_fuzz_target(registry_answer DEPS vestrel_model_pb vestrel_model_local vestrel_server_api cx_common protobuf::libprotobuf
               MUTATIONS 6000)

# The listing answers of the S3 family and Azure Blob, and the services' XML error documents.
cx_fuzz_target(listing_s3 DEPS sources_s3 lister_lister_aws lister_lister_s3protocol lister_lister_ks3
               lister_lister_oss lister_lister_obs cx_common MUTATIONS 400)
cx_fuzz_target(listing_azure DEPS lister_lister_azure fennic cx_common MUTATIONS 2500)
cx_fuzz_target(xml_error DEPS sources_s3 sources_azure worker_transfer_objsource fennic cx_common MUTATIONS 3000)

# The worker's answers from sources, HTTP dates, the REST gateway's and the API-v3 gateway's request bodies.
cx_fuzz_target(download_answer MUTATIONS 150 DEPS worker_transfer_oss worker_transfer_obs worker_transfer_bos worker_transfer_objsource
               worker_transfer_vabo worker_transfer_urls worker_transfer_azure worker_transfer_downloader
               worker_transfer worker_tokenbucket worker_scheduler_limiter fennic cx_logger cx_common)
cx_fuzz_target(http_date DEPS worker_transfer_s3 worker_transfer_ks3 cx_common)
cx_fuzz_target(gateway_body DEPS cx_boot_gateway cx_boot_admin_proto cx_common_pbmask cx_common)
cx_fuzz_target(apiv3_envelope MUTATIONS 400 DEPS cx_nimbrelapi_v3_nimbrel_v3 cx_boot_admin_proto cx_nimbrelapi_v3_proto cx_logger cx_common
               PkgConfig::HTTPLIB gRPC::grpc++ nlohmann_json::nlohmann_json)

# The listings of BOS, UFile, Kodo, USS and vabo.
cx_fuzz_target(listing_bos DEPS lister_lister_bos cx_logger cx_common MUTATIONS 800)
cx_fuzz_target(listing_ufile DEPS lister_lister_ufile cx_logger cx_common MUTATIONS 1000)
cx_fuzz_target(listing_kodo DEPS lister_lister_kodo cx_common MUTATIONS 800)
cx_fuzz_target(listing_uss DEPS sources_uss cx_common MUTATIONS 4000)
# Service answers read through the storage client's record tables (XML and JSON).
cx_fuzz_target(record_codec DEPS trelkit cx_common MUTATIONS 3000)
cx_fuzz_target(listing_vabo DEPS lister_lister_vabo lister_lister_dravovabo lister_lister_innervabo trelkit cx_logger cx_common MUTATIONS 6000)

# The job store as the restart recovery reads it back: the job record, the frags, the upload and per-frag records.
cx_fuzz_target(store_task DEPS lister_service_backup lister_jobstore MUTATIONS 250)
cx_fuzz_target(store_frag DEPS lister_service_backup lister_jobstore MUTATIONS 250)
cx_fuzz_target(store_upload DEPS lister_service_backup lister_jobstore MUTATIONS 250)

# The line sources of the lister: manifests, URL lists and the failed-file list of retry jobs.
cx_fuzz_target(lines_manifest DEPS lister_lister cx_logger cx_common MUTATIONS 500)
cx_fuzz_target(lines_urllist DEPS lister_lister_urls lister_lister fennic cx_logger cx_common MUTATIONS 500)
cx_fuzz_target(failfile_csv DEPS lister_lister_dravovabo lister_lister lister_resultfile api_lister_proto cx_logger cx_common MUTATIONS 500)

# The route agent's reply header and the route client's receive time-outs.
cx_fuzz_target(agent_header DEPS ruvoapi MUTATIONS 3000)

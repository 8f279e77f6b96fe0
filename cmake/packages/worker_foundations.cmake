# The worker's foundations: its tools, the transfer records and interfaces every source and the
# uploader speak through, the job request-token bucket, the limiters and the time-series monitor.
cx_package(worker/tools DEPS cx_common fennic TEST_PROGRAM worker_parts)
cx_package(worker/pkg/transfer DEPS cx_common cx_logger fennic nlohmann_json::nlohmann_json trelkit
                                  api_lister_workerview worker_conf worker_monitor worker_scheduler_limiter worker_loadmanager
           TEST_DEPS worker_tokenbucket worker_transfer_uploader worker_transfer_transfertest testing_vabo testing_support)
cx_package(worker/pkg/tokenbucket DEPS cx_common cx_logger TEST_DEPS testing_support TEST_PROGRAM worker_pacing)
cx_package(worker/pkg/scheduler/limiter DEPS cx_common cx_logger TEST_DEPS testing_support TEST_PROGRAM worker_pacing)
cx_package(worker/pkg/monitor DEPS cx_common cx_logger fennic nlohmann_json::nlohmann_json
           TEST_DEPS testing_tevrin testing_cloudapi testing_support)

cx_bench(worker_limiters_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/worker_limiters_bench.cpp
         DEPS worker_tokenbucket cx_common cx_logger)
# The source downloaders' contract as a check their tests run, and the stand-in buckets of copy tests
# (test support only).
cx_package(worker/pkg/transfer/transfertest DEPS worker_transfer worker_transfer_uploader worker_tokenbucket worker_scheduler_limiter trelkit testing_vabo
           cx_common fennic
           TEST_DEPS worker_transfer_vabo worker_transfer_urls testing_origin testing_support TEST_PROGRAM worker_parts)
# The worker's configuration record.
cx_package(worker/conf DEPS cx_config cx_logger cx_common cxgrpc_utils worker_tools TEST_DEPS testing_support TEST_PROGRAM worker_parts)
# The worker's load manager and per-job metrics.
cx_package(worker/pkg/loadmanager DEPS cx_common cx_logger cx_prom TEST_DEPS testing_support TEST_PROGRAM worker_pacing)
# The worker's start-up pieces (metric families, memory release, the service layer's start).
cx_package(worker/startup DEPS worker_conf worker_ruvo internal_trelkit worker_service worker_loadmanager cx_boot cx_prom cx_logger cx_common
           fennic
           TEST_DEPS PkgConfig::HTTPLIB testing_support testing_listerstub worker_transfer_transfertest)

# The worker's three registry clients at once (registration, route addressing, the internal
# storage client's lookup) against the registry stand-in: their threads, and the shutdown.
cx_package(worker/startup/clients TEST_DEPS worker_startup cmd_common testing_vestrel testing_support)

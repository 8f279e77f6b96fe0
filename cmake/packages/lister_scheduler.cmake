# The lister's scheduler package: the job table with its job states, the per-job frag queues that
# workers pull from, the per-job request-token buckets, the worker registry and the bandwidth
# allocators (both generations) behind the frag queues' job registration.
cx_package(lister/internal/service/scheduler
           DEPS lister_service_models lister_service_models_task lister_service_deal lister_service_conf
                lister_service_apicall lister_service_vabocall lister_defaultVaboClient lister_metrics nlohmann_json::nlohmann_json lister_tokenbucket lister_jobstore api_lister_proto api_worker cx_logger cx_common
           TEST_DEPS testing_support testing_cloudapi lister_metrics)
cx_bench(scheduler_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/scheduler_bench.cpp DEPS lister_service_scheduler api_lister_proto)
# Under ThreadSanitizer the tests that open gRPC connections stay out: the system's gRPC and
# abseil libraries are not instrumented, and their own locking reads as races to the sanitizer.
if(CX_BUILD_TESTS AND CX_SANITIZE STREQUAL "thread")
  set_tests_properties(lister_service_scheduler PROPERTIES
                       ENVIRONMENT "GTEST_FILTER=-DialWorkerTest.*:WorkGroupClients.*:FirstGenTest.*")
endif()
cx_bench(frag_queue_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/frag_queue_bench.cpp DEPS lister_service_scheduler api_lister_proto)
cx_bench(frag_result_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/frag_result_bench.cpp
         DEPS lister_service_scheduler lister_service_vabocall testing_vabo testing_support api_lister_proto)

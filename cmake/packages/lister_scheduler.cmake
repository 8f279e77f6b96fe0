# The lister's scheduler package: the job table with its job states, the per-job frag queues that
# workers pull from, the per-job request-token buckets, the worker registry and the bandwidth
# allocators (both generations) behind the frag queues' job registration.
cx_package(lister/internal/service/scheduler
           DEPS lister_service_models lister_service_models_task lister_service_deal lister_service_conf
                lister_tokenbucket lister_utils lister_api_proto worker_api cx_logger cx_common
           TEST_DEPS testing_support testing_cloudapi)

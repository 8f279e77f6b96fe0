# The worker's route-service wrapper and route-service addressing over the registry client's consumer
# interface (vestrel_api.cmake; the consumer's in-process stand-in, testing/vestrel, is built with
# the registry stand-in in vestrel_standin.cmake).
cx_package(worker/pkg/ruvo DEPS vestrel_api worker_conf worker_tools trelkit fennic cx_logger cx_common
           TEST_DEPS testing_vestrel testing_support)

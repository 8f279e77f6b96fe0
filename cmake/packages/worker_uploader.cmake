# The job's uploader to the destination bucket: destination keys, upload headers and the storage
# client calls behind the transfer side's TransOutMem.
cx_package(worker/pkg/transfer/uploader DEPS worker_transfer worker_tools worker_monitor worker_scheduler_limiter
           worker_ruvo trelkit fennic cx_logger cx_common
           TEST_DEPS testing_vabo testing_vestrel testing_support TEST_PROGRAM worker_parts)
cx_bench(uploader_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/uploader_bench.cpp
         DEPS worker_transfer_uploader testing_vabo testing_support)
# The file pipeline's copy throughput (against curl on the same stand-in) and its pacing.
cx_bench(worker_transfer_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/worker_transfer_bench.cpp
         DEPS worker_transfer worker_transfer_uploader worker_transfer_transfertest testing_vabo testing_support)

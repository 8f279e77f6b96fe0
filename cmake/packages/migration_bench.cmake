# The worker's ceiling: its copy path with the storage stand-in as source and destination,
# against a raw loopback copy of the same bytes.
cx_bench(worker_ceiling_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/worker_ceiling_bench.cpp
         DEPS worker_transfer worker_transfer_vabo worker_transfer_uploader worker_transfer_transfertest
              testing_vabo testing_support
         SMOKE --quick)

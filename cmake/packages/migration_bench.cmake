# The worker's ceiling: its copy path with the storage stand-in as source and destination,
# against a raw loopback copy of the same bytes.
cx_bench(worker_ceiling_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/worker_ceiling_bench.cpp
         DEPS worker_transfer worker_transfer_vabo worker_transfer_uploader worker_transfer_transfertest
              testing_vabo testing_support
         SMOKE --quick)

# The whole migration (kevrane and trulmet as processes on the local-migration driver) against
# rclone copy of the same s3rver source to a local directory and to a second storage stand-in.
cx_bench(migration_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/migration_bench.cpp
         DEPS testing_road testing_vabo testing_support
         SMOKE --quick)
if(TARGET migration_bench)
  add_dependencies(migration_bench kevrane trulmet)
  target_compile_definitions(migration_bench PRIVATE
    CX_KEVRANE_BIN="$<TARGET_FILE:kevrane>" CX_TRULMET_BIN="$<TARGET_FILE:trulmet>" CX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()

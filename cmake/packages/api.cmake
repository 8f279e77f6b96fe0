# The wire contracts between the two programs, below both: the lister's MigrationService (its
# own build and the worker's view) and the worker's WorkerService, each with the client its
# caller uses.
#
# The lister's build and the worker's view of MigrationService share package, file and message
# names: they must never be linked into one binary, so each has test executables of its own.

# MigrationService, the lister's build.
cx_proto_library(api_lister_proto GRPC
                 PROTOS api/migrate_rpc_lister.proto
                 IMPORT_DIRS ${CMAKE_SOURCE_DIR})
cx_package(api/lister DEPS api_lister_proto TEST_DEPS cx_common_pbmask)

# MigrationService, the worker's view: the same file without its "lister-only" lines.
set(CX_WORKERVIEW_ROOT ${CMAKE_BINARY_DIR}/proto_src/workerview)
cx_proto_view(${CX_WORKERVIEW_ROOT}/api/migrate_rpc_lister.proto
              SOURCE api/migrate_rpc_lister.proto DROP_MARK lister-only)
cx_proto_library(api_lister_workerview_proto GRPC
                 PROTOS ${CX_WORKERVIEW_ROOT}/api/migrate_rpc_lister.proto
                 IMPORT_DIRS ${CX_WORKERVIEW_ROOT})
cx_package(api/lister/workerview DEPS api_lister_workerview_proto TEST_DEPS cx_common_pbmask)

# WorkerService with the lister's client of it. The schema imports nothing and names its file
# record FragFile, so it links beside either build of the MigrationService schema: the lister's
# (whose pushes go through WorkerServiceClient) and the worker's view.
cx_proto_library(api_worker_proto GRPC
                 PROTOS api/migration_rpc_worker.proto
                 IMPORT_DIRS ${CMAKE_SOURCE_DIR})
cx_package(api/worker DEPS api_worker_proto cx_interceptor cx_common
           TEST_DEPS api_lister_proto)
# The worker's client of MigrationService (its view of the schema).
cx_package(api/listerclient DEPS api_worker api_lister_workerview_proto cx_interceptor cx_common cxgrpc_utils
           TEST_DEPS api_lister_workerview testing_support)

# Lister foundations: the MigrationService schema (the lister's build and the worker's view), the
# control-plane agent schema, the masking renderer for logged messages and the lister's job stores.
#
# The lister's build and the worker's view of the schema share package, file and message names:
# they must never be linked into one binary, so each has test executables of its own.

# Masking renderer for any message (the interceptor chain's payload records use it).
cx_package(framework/cx_common/pbmask DEPS cx_common protobuf::libprotobuf nlohmann_json::nlohmann_json TEST_DEPS cx_common_pbmask_testproto cx_logger)
if(CX_BUILD_TESTS)
  cx_proto_library(cx_common_pbmask_testproto
                   PROTOS framework/cx_common/pbmask/testdata/pbmask/mask_test.proto
                   IMPORT_DIRS framework/cx_common/pbmask/testdata)
endif()

# MigrationService, the lister's build.
cx_proto_library(lister_api_proto GRPC
                 PROTOS lister/api/migrate_rpc_lister.proto
                 IMPORT_DIRS lister)
cx_package(lister/api DEPS lister_api_proto TEST_DEPS cx_common_pbmask)

# MigrationService, the worker's view: the same file without its "lister-only" lines.
set(CX_WORKERVIEW_ROOT ${CMAKE_BINARY_DIR}/proto_src/workerview)
cx_proto_view(${CX_WORKERVIEW_ROOT}/api/migrate_rpc_lister.proto
              SOURCE lister/api/migrate_rpc_lister.proto DROP_MARK lister-only)
cx_proto_library(lister_api_workerview_proto GRPC
                 PROTOS ${CX_WORKERVIEW_ROOT}/api/migrate_rpc_lister.proto
                 IMPORT_DIRS ${CX_WORKERVIEW_ROOT})
cx_package(lister/api/workerview DEPS lister_api_workerview_proto TEST_DEPS cx_common_pbmask)

# The control plane's agent schema and the JSON form of its records.
cx_proto_library(wendle_genapis_proto
                 PROTOS wendle-genapis/wendle/dravo/dravo.proto
                        wendle-genapis/wendle/dravo/dravo_job_service.proto
                        wendle-genapis/wendle/dravo/dravo_agent_torbel_service.proto
                 IMPORT_DIRS wendle-genapis)
cx_package(wendle-genapis DEPS wendle_genapis_proto nlohmann_json::nlohmann_json TEST_DEPS cx_common_pbmask)

# The lister's job stores: the registry of open local stores, their engine, job-id path checks and
# the store keys several records write.
cx_package(lister/pkg/jobstore DEPS cx_common leveldb::leveldb)
cx_bench(lister_jobstore_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/lister_jobstore_bench.cpp DEPS lister_jobstore)

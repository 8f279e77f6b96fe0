# Lister foundations: the control-plane agent schema, the masking renderer for logged messages and
# the lister's job stores.

# Masking renderer for any message (the interceptor chain's payload records use it).
cx_package(framework/cx_common/pbmask DEPS cx_common protobuf::libprotobuf nlohmann_json::nlohmann_json TEST_DEPS cx_common_pbmask_testproto cx_logger)
if(CX_BUILD_TESTS)
  cx_proto_library(cx_common_pbmask_testproto
                   PROTOS framework/cx_common/pbmask/testdata/pbmask/mask_test.proto
                   IMPORT_DIRS framework/cx_common/pbmask/testdata)
endif()

# The control plane's agent schema and the JSON form of its records.
cx_proto_library(wendle_genapis_proto
                 PROTOS wendle-genapis/wendle/dravo/dravo.proto
                        wendle-genapis/wendle/dravo/dravo_job_service.proto
                        wendle-genapis/wendle/dravo/dravo_agent_torbel_service.proto
                 IMPORT_DIRS wendle-genapis)
cx_package(wendle-genapis DEPS wendle_genapis_proto nlohmann_json::nlohmann_json TEST_DEPS cx_common_pbmask)

# The lister's job stores: the registry of open local stores, their engine, job-id path checks and
# the store keys several records write.
cx_package(lister/pkg/jobstore DEPS cx_common leveldb::leveldb TEST_PROGRAM lister_service_parts)
cx_bench(lister_jobstore_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/lister_jobstore_bench.cpp DEPS lister_jobstore)

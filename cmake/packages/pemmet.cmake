# The queue's consumer client and the queue-fed incremental lister, with the broker stand-in
# their tests run against. The client and the stand-in share only the generated command schema.
cx_proto_library(lister_pemmet_proto
                 PROTOS lister/pkg/pemmet/proto/pemmet_api.proto
                 IMPORT_DIRS lister/pkg/pemmet/proto)
cx_package(testing/pemmet DEPS lister_pemmet_proto Threads::Threads TEST_DEPS testing_support TEST_PROGRAM testing_standins)
cx_package(lister/pkg/pemmet DEPS lister_pemmet_proto cx_common cx_logger
           TEST_DEPS testing_pemmet testing_support)
cx_package(lister/pkg/lister/pemmet DEPS lister_lister lister_pemmet lister_jobstore nlohmann_json::nlohmann_json cx_common cx_logger
           TEST_DEPS testing_pemmet testing_support TEST_PROGRAM lister_listers)

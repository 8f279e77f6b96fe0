# The registry monitor's wire schema (vestrel-server-api/api/monitor/vestrel/v1, package v1), as a
# library of its own: nothing of it imports the registry's records. Files are named by their path
# under vestrel-server-api/api ("monitor/vestrel/v1/sdktoken.proto"); grpcapi.proto holds the
# service and also gets its gRPC code.
set(VESTREL_MONITOR_API_DIR ${CMAKE_SOURCE_DIR}/vestrel-server-api/api/monitor/vestrel/v1)
file(GLOB VESTREL_MONITOR_API_PROTOS CONFIGURE_DEPENDS ${VESTREL_MONITOR_API_DIR}/*.proto)
list(REMOVE_ITEM VESTREL_MONITOR_API_PROTOS ${VESTREL_MONITOR_API_DIR}/grpcapi.proto)
cx_proto_library(vestrel_monitor_api
                 PROTOS ${VESTREL_MONITOR_API_PROTOS}
                 GRPC_PROTOS ${VESTREL_MONITOR_API_DIR}/grpcapi.proto
                 IMPORT_DIRS vestrel-server-api/api)

# The monitor's result codes, and the schema tests.
cx_package(vestrel-server-api/api/monitor NAME vestrel_monitor_api_schema DEPS vestrel_monitor_api
           TEST_DEPS vestrel_server_api_codec TEST_PROGRAM vestrel_server_api_parts)

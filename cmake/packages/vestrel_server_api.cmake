# The registry's wire schemas, both generations, as one library: vestrel-server-api/api/v1 and
# v2, each with model/ (records) and grpc/ (services). Every file is named by its path under
# vestrel-server-api/api ("v1/model/model.proto"), as the registry's own files import each other.
# A schema file joins the library by being placed in one of these directories; files under grpc/
# also get their gRPC service code. The rate-limit servers' files under metric/v2 get messages
# only: their stream is a method named "Service", which the gRPC code generator cannot emit (it
# clashes with the generated Service class), so its binding is written by hand beside them.
set(VESTREL_SERVER_API_ROOT ${CMAKE_SOURCE_DIR}/vestrel-server-api/api)
file(GLOB VESTREL_SERVER_API_MODEL_PROTOS CONFIGURE_DEPENDS
     ${VESTREL_SERVER_API_ROOT}/v1/model/*.proto ${VESTREL_SERVER_API_ROOT}/v2/model/*.proto
     ${VESTREL_SERVER_API_ROOT}/metric/v2/*.proto)
file(GLOB VESTREL_SERVER_API_GRPC_PROTOS CONFIGURE_DEPENDS
     ${VESTREL_SERVER_API_ROOT}/v1/grpc/*.proto ${VESTREL_SERVER_API_ROOT}/v2/grpc/*.proto)
cx_proto_library(vestrel_server_api PCH
                 PROTOS ${VESTREL_SERVER_API_MODEL_PROTOS}
                 GRPC_PROTOS ${VESTREL_SERVER_API_GRPC_PROTOS}
                 IMPORT_DIRS vestrel-server-api/api)

# The schema tests: field tables, wire bytes, and the checked-in files read by protoc itself.
cx_package(vestrel-server-api/api NAME vestrel_server_api_schema DEPS vestrel_server_api)
if(CX_BUILD_TESTS)
  # protoc reads the checked-in schema, not our generated code, so a number changed in the
  # schema and in a golden of the tests alike still shows here.
  add_test(NAME vestrel_server_api_protoc_decode
           COMMAND sh -c "\"$1\" --proto_path=\"$2\" --decode=api.v1.model.Instance v1/model/service.proto < \"$3\" | cmp - \"$4\""
                   protoc-decode $<TARGET_FILE:protobuf::protoc> ${VESTREL_SERVER_API_ROOT}
                   ${VESTREL_SERVER_API_ROOT}/testdata/v1_instance_vpc_id.bin
                   ${VESTREL_SERVER_API_ROOT}/testdata/v1_instance_vpc_id.txt)
endif()

# The one JSON form of these records (cache files, logged rules).
cx_package(vestrel-server-api/codec DEPS cx_common protobuf::libprotobuf
           TEST_DEPS vestrel_server_api nlohmann_json::nlohmann_json TEST_PROGRAM vestrel_server_api_parts)

# Every third-party library of the tree, found once. Packages refer to the targets below.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(MURMURHASH REQUIRED IMPORTED_TARGET libmurmurhash)
find_package(fmt REQUIRED)            # fmt::fmt
find_package(spdlog REQUIRED)         # spdlog::spdlog
find_package(nlohmann_json REQUIRED)  # nlohmann_json::nlohmann_json
find_package(pugixml REQUIRED)        # pugixml::pugixml
find_package(ZLIB REQUIRED)           # ZLIB::ZLIB
find_package(OpenSSL REQUIRED)        # OpenSSL::SSL OpenSSL::Crypto
find_package(CURL REQUIRED)           # CURL::libcurl
find_package(leveldb REQUIRED)        # leveldb::leveldb
find_package(Protobuf REQUIRED)       # protobuf::libprotobuf, protobuf::protoc
if(CX_SANITIZE STREQUAL "thread")
  # Every user of protobuf reads its map-field layout as the uninstrumented library has it.
  set_property(TARGET protobuf::libprotobuf APPEND PROPERTY INTERFACE_COMPILE_OPTIONS
               "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_SOURCE_DIR}/cmake/tsan/protobuf_abi.h>")
endif()
find_package(gRPC REQUIRED)           # gRPC::grpc++, gRPC::grpc_cpp_plugin
# Benchmarks build their inputs with the tests' support libraries, some of which check with GTest.
if(CX_BUILD_TESTS OR CX_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()
# The test build runs some benchmarks in a small smoke mode (cx_bench ... SMOKE).
if(CX_BUILD_BENCH OR CX_BUILD_TESTS)
  find_package(benchmark REQUIRED)
endif()

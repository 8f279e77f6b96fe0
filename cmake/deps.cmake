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
if(CX_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Every user of protobuf reads its map-field layout as the uninstrumented library has it (GCC
  # defines the macro that changes the layout under the thread checker; clang does not).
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
# libbacktrace (the stack traces' file and line) comes with GCC: its header and archive sit in
# GCC's own directories, which only GCC searches. Another compiler (clang, the tree's default)
# gets them as an imported library: the archive, and the two headers in a directory of their own
# (GCC's whole include directory would bring its own intrinsics headers along).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  execute_process(COMMAND gcc -print-file-name=libbacktrace.a OUTPUT_VARIABLE CX_BACKTRACE_LIB OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND gcc -print-file-name=include OUTPUT_VARIABLE CX_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS "${CX_BACKTRACE_LIB}" OR NOT EXISTS "${CX_GCC_INCLUDE}/backtrace.h")
    message(FATAL_ERROR "libbacktrace not found beside GCC (gcc -print-file-name=libbacktrace.a)")
  endif()
  set(CX_BACKTRACE_INCLUDE ${CMAKE_BINARY_DIR}/gcc-backtrace)
  file(MAKE_DIRECTORY ${CX_BACKTRACE_INCLUDE})
  foreach(h backtrace.h backtrace-supported.h)
    file(CREATE_LINK ${CX_GCC_INCLUDE}/${h} ${CX_BACKTRACE_INCLUDE}/${h} SYMBOLIC)
  endforeach()
  add_library(backtrace STATIC IMPORTED)
  set_target_properties(backtrace PROPERTIES IMPORTED_LOCATION ${CX_BACKTRACE_LIB}
                                             INTERFACE_INCLUDE_DIRECTORIES ${CX_BACKTRACE_INCLUDE})
endif()

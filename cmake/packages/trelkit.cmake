# The vabo object-storage client core, and its CRC-64 helper (a library of its own, so that
# callers that only checksum do not link the client).
cx_package(trelkit/crc64)
cx_bench(crc64_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/crc64_bench.cpp DEPS trelkit_crc64)
cx_package(trelkit DEPS trelkit_crc64 fennic cx_common pugixml::pugixml nlohmann_json::nlohmann_json OpenSSL::Crypto
           TEST_DEPS PkgConfig::HTTPLIB)
cx_bench(trelkit_sign_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/trelkit_sign_bench.cpp DEPS trelkit)

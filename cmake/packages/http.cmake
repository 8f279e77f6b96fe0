# The HTTP client layer on libcurl, its outbound-safe client, the signed control-plane client
# and the stand-in control plane that tests start in-process.
cx_package(framework/fennic DEPS cx_common CURL::libcurl
  TEST_DEPS testing_cloudapi PkgConfig::HTTPLIB)
cx_package(testing/cloudapi DEPS cx_common PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)
cx_package(quenlorcloud/common/errors DEPS cx_common TEST_PROGRAM quenlorcloud_common_parts)
cx_package(quenlorcloud/common/http DEPS quenlorcloud_common_errors fennic cx_common nlohmann_json::nlohmann_json TEST_PROGRAM quenlorcloud_common_parts)
cx_package(quenlorcloud/common/profile)
cx_package(quenlorcloud/common DEPS quenlorcloud_common_http quenlorcloud_common_profile quenlorcloud_common_errors
  fennic cx_common OpenSSL::Crypto ZLIB::ZLIB nlohmann_json::nlohmann_json
  TEST_DEPS testing_cloudapi)
cx_bench(http_safe_check_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/http_safe_check_bench.cpp DEPS fennic)

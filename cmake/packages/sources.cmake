# What each source service is, written once below both programs: its signer, request shapes,
# bucket-name rule and the reading of its answers. The listers and the downloaders of a service
# build on its package here; sources/common holds what the services' signatures are made of.
#
# The services' tests are one program, sources_test (the test "sources"), but USS's, whose
# stand-in and operation tests make a program of their size. The S3 client's tests run against
# s3rver and the Azure client's against the emulator azurite-blob, both from tools/peers
# (scripts/peers.sh).
cx_package(sources/common DEPS fennic cx_common OpenSSL::Crypto TEST_PROGRAM sources)
# The header-signed services' schemes (OSS with its bucket-name rule, OBS, UFile, KS3 with its
# regions), the bce-auth-v1 signature of BOS.
cx_package(sources/oss DEPS sources_common cx_common TEST_PROGRAM sources)
cx_package(sources/obs DEPS sources_common TEST_PROGRAM sources)
cx_package(sources/ufile DEPS sources_common TEST_DEPS OpenSSL::Crypto TEST_PROGRAM sources)
cx_package(sources/ks3 DEPS sources_common TEST_PROGRAM sources)
cx_package(sources/bos DEPS sources_common fennic cx_common TEST_PROGRAM sources)
# The S3 client shared by the S3-family listers and downloaders (Signature Version 4 and the
# header signatures of KS3, OSS and OBS).
cx_package(sources/s3 DEPS sources_common sources_oss sources_obs sources_ks3 fennic cx_common pugixml::pugixml
           OpenSSL::Crypto
           TEST_DEPS testing_support PkgConfig::HTTPLIB TEST_PROGRAM sources)
# The Azure Blob client and its Shared Key signature.
cx_package(sources/azure DEPS sources_common fennic cx_common pugixml::pugixml TEST_DEPS testing_support
           TEST_PROGRAM sources)
# The USS REST client; its tests run against the stand-in of testing/uss.
cx_package(sources/uss DEPS sources_common cx_logger fennic cx_common nlohmann_json::nlohmann_json
           TEST_DEPS testing_uss testing_support)
# Kodo's own storage API (access-token signing, file listing, key status), the addressing of its
# S3 interface by zone and the signing of its CDN's private URLs.
cx_package(sources/kodo DEPS sources_common sources_s3 fennic cx_common nlohmann_json::nlohmann_json
           TEST_PROGRAM sources)
if(TARGET sources_test)
  cx_test_paths(sources_test CX_PEERS_DIR "${CMAKE_SOURCE_DIR}/tools/peers")
endif()

# The S3, S3-compatible, KS3 and Kodo listers over the S3 client of sources/s3. Their tests run
# against s3rver from tools/peers (scripts/peers.sh).
cx_package(lister/pkg/lister/aws DEPS sources_s3 lister_lister cx_logger
           TEST_DEPS PkgConfig::HTTPLIB TEST_PROGRAM lister_s3_listers)
cx_package(lister/pkg/lister/s3protocol DEPS lister_lister_aws fennic cx_config
           TEST_DEPS PkgConfig::HTTPLIB TEST_PROGRAM lister_s3_listers)
cx_package(lister/pkg/lister/ks3 DEPS lister_lister_aws sources_ks3
           TEST_DEPS PkgConfig::HTTPLIB TEST_PROGRAM lister_s3_listers)
cx_package(lister/pkg/lister/kodo DEPS lister_lister_aws sources_kodo fennic cx_config nlohmann_json::nlohmann_json
           TEST_DEPS PkgConfig::HTTPLIB TEST_PROGRAM lister_s3_listers)
# The S3-family listers' tests share one program; some run against the emulators of tools/peers.
if(TARGET lister_s3_listers_test)
  cx_test_paths(lister_s3_listers_test CX_PEERS_DIR "${CMAKE_SOURCE_DIR}/tools/peers")
  target_link_libraries(lister_s3_listers_test PRIVATE testing_support)
endif()
# The OSS and OBS listers: the S3 client under their header signatures. Their tests run against
# the stand-ins of testing/oss and testing/obs.
cx_package(lister/pkg/lister/oss DEPS lister_lister_aws sources_oss TEST_DEPS testing_oss lister_lister_listertest testing_support TEST_PROGRAM lister_s3_listers)
cx_package(lister/pkg/lister/obs DEPS lister_lister_aws TEST_DEPS testing_obs lister_lister_listertest testing_support TEST_PROGRAM lister_s3_listers)

# The S3, S3-compatible, KS3 and Kodo listers over the S3 client of sources/s3. Their tests run
# against s3rver from tools/peers (scripts/peers.sh).
cx_package(lister/pkg/lister/aws DEPS sources_s3 lister_lister cx_logger
           TEST_DEPS PkgConfig::HTTPLIB)
cx_package(lister/pkg/lister/s3protocol DEPS lister_lister_aws fennic cx_config
           TEST_DEPS PkgConfig::HTTPLIB)
cx_package(lister/pkg/lister/ks3 DEPS lister_lister_aws sources_ks3
           TEST_DEPS PkgConfig::HTTPLIB)
cx_package(lister/pkg/lister/kodo DEPS lister_lister_aws sources_kodo fennic cx_config nlohmann_json::nlohmann_json
           TEST_DEPS PkgConfig::HTTPLIB)
foreach(t lister_lister_aws lister_lister_s3protocol lister_lister_ks3 lister_lister_kodo)
  if(TARGET ${t}_test)
    cx_test_paths(${t}_test CX_PEERS_DIR "${CMAKE_SOURCE_DIR}/tools/peers")
    target_link_libraries(${t}_test PRIVATE testing_support)
  endif()
endforeach()
# The OSS and OBS listers: the S3 client under their header signatures. Their tests run against
# the stand-ins of testing/oss and testing/obs.
cx_package(lister/pkg/lister/oss DEPS lister_lister_aws sources_oss TEST_DEPS testing_oss lister_lister_listertest testing_support)
cx_package(lister/pkg/lister/obs DEPS lister_lister_aws TEST_DEPS testing_obs lister_lister_listertest testing_support)
foreach(t lister_lister_oss lister_lister_obs)
  if(TARGET ${t}_test)
    cx_test_paths(${t}_test CX_PEERS_DIR "${CMAKE_SOURCE_DIR}/tools/peers")
  endif()
endforeach()

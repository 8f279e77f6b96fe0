# The public vabo lister, on the shared paged listing of the S3-family listers and the vabo
# client; its tests run against the in-process vabo stand-in and a scripted listing peer.
cx_package(lister/pkg/lister/vabo DEPS lister_lister_aws trelkit fennic cx_config cx_logger
           TEST_DEPS testing_vabo PkgConfig::HTTPLIB TEST_PROGRAM lister_listers)
cx_bench(vabo_lister_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/vabo_lister_bench.cpp
         DEPS lister_lister_vabo testing_vabo trelkit)
# The lister's default vabo client and its report-form client.
cx_package(lister/pkg/defaultVaboClient
           DEPS trelkit fennic lister_service_apicall lister_tools_aesTool cx_config cx_logger cx_common
           TEST_DEPS testing_cloudapi testing_vabo lister_lister lister_metrics PkgConfig::HTTPLIB TEST_PROGRAM lister_listers)

# Source listing: the listing contract, concurrent listing, line sources, URL lists and local
# directories.
cx_package(lister/pkg/lister DEPS sources_common cx_common cx_logger cx_config fennic nlohmann_json::nlohmann_json
           TEST_DEPS PkgConfig::HTTPLIB TEST_PROGRAM lister_listers)
cx_package(lister/pkg/lister/urls DEPS lister_lister TEST_PROGRAM lister_listers)
cx_package(lister/pkg/lister/local DEPS lister_lister TEST_PROGRAM lister_listers)
# The table every object-source lister's tests run against their service's stand-in.
cx_package(lister/pkg/lister/listertest DEPS lister_lister sources_s3 PkgConfig::HTTPLIB)
# The BOS and UFile listers, each with its own small listing client; their tests run against the
# stand-ins of testing/bos and testing/ufile.
cx_package(lister/pkg/lister/bos DEPS lister_lister sources_bos sources_s3 nlohmann_json::nlohmann_json
           TEST_DEPS testing_bos lister_lister_listertest testing_support TEST_PROGRAM lister_listers)
cx_package(lister/pkg/lister/ufile DEPS lister_lister sources_ufile sources_s3 nlohmann_json::nlohmann_json
           TEST_DEPS testing_ufile lister_lister_listertest testing_support TEST_PROGRAM lister_listers)
# The USS lister over the USS client of sources/uss; its tests run against the stand-in of
# testing/uss.
cx_package(lister/pkg/lister/uss DEPS lister_lister sources_uss fennic nlohmann_json::nlohmann_json
           TEST_DEPS testing_uss lister_lister_listertest testing_support TEST_PROGRAM lister_listers)
# The listers' tests share one program; some run against the emulators of tools/peers.
if(TARGET lister_listers_test)
  cx_test_paths(lister_listers_test CX_PEERS_DIR "${CMAKE_SOURCE_DIR}/tools/peers")
endif()
# The Azure Blob lister; its tests run against azurite from tools/peers (scripts/peers.sh).
cx_package(lister/pkg/lister/azure DEPS lister_lister sources_azure pugixml::pugixml
           TEST_DEPS lister_lister_listertest testing_support)
if(TARGET lister_lister_azure_test)
  cx_test_paths(lister_lister_azure_test CX_PEERS_DIR "${CMAKE_SOURCE_DIR}/tools/peers")
endif()
cx_bench(uss_lister_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/uss_lister_bench.cpp DEPS lister_lister_uss testing_uss)

# The source downloaders' shared core.
cx_package(worker/pkg/transfer/downloader DEPS worker_transfer worker_tokenbucket worker_scheduler_limiter worker_ruvo fennic cx_logger cx_common
           TEST_DEPS testing_support PkgConfig::HTTPLIB TEST_PROGRAM worker_downloaders)
# The object-store members of the family: what they read from a HEAD answer and their retry rule.
cx_package(worker/pkg/transfer/vabo DEPS worker_transfer_downloader worker_transfer trelkit worker_ruvo worker_loadmanager worker_tools
           trelkit fennic cx_logger cx_common
           TEST_DEPS worker_transfer_transfertest worker_transfer_uploader testing_vabo testing_vestrel testing_support TEST_PROGRAM worker_downloaders)
# The internal object-store member: where its requests go.
cx_package(worker/pkg/transfer/innervabo DEPS worker_transfer_vabo worker_transfer_downloader worker_ruvo internal_trelkit
           worker_loadmanager worker_tools cx_logger cx_common
           TEST_DEPS worker_transfer_transfertest testing_vabo testing_support TEST_PROGRAM worker_downloaders)
# The plain-HTTP members: URL lists, and Kodo CDN domains with their signed private URLs.
cx_package(worker/pkg/transfer/urls DEPS worker_transfer_downloader worker_transfer worker_tools fennic cx_logger cx_common
           TEST_DEPS worker_transfer_transfertest testing_origin testing_support TEST_PROGRAM worker_downloaders)
cx_package(worker/pkg/transfer/kodoCdn DEPS worker_transfer_urls worker_transfer_downloader sources_kodo fennic cx_logger cx_common
           TEST_DEPS worker_transfer_transfertest testing_origin testing_vabo testing_support TEST_PROGRAM worker_downloaders)
# The Azure Blob member; its tests run against the emulator azurite-blob from tools/peers.
cx_package(worker/pkg/transfer/azure DEPS sources_azure worker_transfer_downloader worker_transfer worker_scheduler_limiter
           worker_tools fennic cx_logger cx_common
           TEST_DEPS worker_transfer_transfertest testing_support)
if(TARGET worker_transfer_azure_test)
  cx_test_paths(worker_transfer_azure_test CX_PEERS_DIR "${CMAKE_SOURCE_DIR}/tools/peers")
endif()
# The signed object-store members (OSS, OBS, BOS) on one shared source.
cx_package(worker/pkg/transfer/objsource DEPS worker_transfer_downloader worker_transfer sources_common fennic cx_logger
           cx_common pugixml::pugixml
           TEST_DEPS worker_transfer_oss worker_transfer_obs worker_transfer_bos testing_oss testing_obs testing_bos
                     worker_transfer_transfertest testing_support)
if(TARGET worker_transfer_objsource_test)
  # The members' tests against the stand-ins of their services share one program.
  cx_test_paths(worker_transfer_objsource_test CX_PEERS_DIR "${CMAKE_SOURCE_DIR}/tools/peers")
endif()
cx_package(worker/pkg/transfer/oss DEPS worker_transfer_objsource sources_oss worker_tools fennic cx_common
           TEST_DEPS worker_transfer_transfertest testing_support TEST_PROGRAM worker_downloaders)
cx_package(worker/pkg/transfer/obs DEPS worker_transfer_objsource sources_obs fennic cx_common
           TEST_DEPS worker_transfer_transfertest testing_support TEST_PROGRAM worker_downloaders)
cx_package(worker/pkg/transfer/bos DEPS worker_transfer_objsource sources_bos fennic cx_common
           nlohmann_json::nlohmann_json
           TEST_DEPS worker_transfer_transfertest testing_support TEST_PROGRAM worker_downloaders)
# The members that read through the S3 interface: their shared downloader over the S3 client and
# the S3 member; the S3-compatible member. Their tests run against s3rver from tools/peers.
cx_package(worker/pkg/transfer/s3 DEPS sources_s3 worker_transfer_downloader worker_transfer worker_ruvo
           fennic cx_logger cx_common
           TEST_DEPS worker_transfer_transfertest worker_transfer_uploader testing_vabo testing_support PkgConfig::HTTPLIB TEST_PROGRAM worker_downloaders)
cx_package(worker/pkg/transfer/s3protocol DEPS worker_transfer_s3 sources_common
           TEST_DEPS worker_transfer_transfertest testing_support PkgConfig::HTTPLIB TEST_PROGRAM worker_downloaders)
# The downloaders' tests share one program; some run against the emulators of tools/peers.
if(TARGET worker_downloaders_test)
  cx_test_paths(worker_downloaders_test CX_PEERS_DIR "${CMAKE_SOURCE_DIR}/tools/peers")
endif()
# The Kodo member: the S3 interface plus the key status of Kodo's management API.
cx_package(worker/pkg/transfer/kodo DEPS worker_transfer_s3 sources_kodo
           TEST_DEPS worker_transfer_transfertest testing_kodo testing_support PkgConfig::HTTPLIB)
if(TARGET worker_transfer_kodo_test)
  cx_test_paths(worker_transfer_kodo_test CX_PEERS_DIR "${CMAKE_SOURCE_DIR}/tools/peers")
endif()
# The KS3 member (the S3 interface under KS3's header signature) and the UFile member (signed
# HEAD and private URLs); their tests run against the stand-ins in testing/objectapi.
cx_package(worker/pkg/transfer/ks3 DEPS worker_transfer_s3 sources_ks3
           TEST_DEPS worker_transfer_transfertest testing_objectapi testing_support TEST_PROGRAM worker_downloaders)
# The USS member over the USS REST client; its tests run against the stand-in of testing/uss.
cx_package(worker/pkg/transfer/uss DEPS worker_transfer_s3 sources_uss worker_tools
           TEST_DEPS worker_transfer_transfertest testing_uss testing_support TEST_PROGRAM worker_downloaders)
cx_package(worker/pkg/transfer/ufile DEPS worker_transfer_s3 sources_ufile
           TEST_DEPS worker_transfer_transfertest testing_objectapi testing_support TEST_PROGRAM worker_downloaders)

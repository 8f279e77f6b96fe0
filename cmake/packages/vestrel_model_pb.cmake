# The registry client's cached values over the registry's answers (instance lists, rules, meshes,
# service lists); MD5 of the service-list revision from libcrypto.
cx_package(vestrel/pkg/model/pb DEPS vestrel_model vestrel_model_local vestrel_server_api vestrel_server_api_codec
           vestrel_log OpenSSL::Crypto protobuf::libprotobuf)
if(CX_BUILD_TESTS)
  # The rule tests run the compiled expressions they find in the rule cache.
  target_link_libraries(vestrel_model_pb_test PRIVATE PkgConfig::RE2)
endif()

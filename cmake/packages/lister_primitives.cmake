# Lister primitives: the utilities' logger, crash guard, priority queue, conversions, MD5 texts,
# outbound address and store keys join the lister_utils package; the result-file rows and the
# frag and worker records are packages of their own because they need the lister's schema, which
# the worker's build cannot link.
target_link_libraries(lister_utils PUBLIC cx_logger OpenSSL::Crypto)
if(TARGET lister_utils_test)
  target_link_libraries(lister_utils_test PRIVATE nlohmann_json::nlohmann_json)
endif()

cx_package(lister/pkg/utils/resultfile DEPS lister_utils lister_api_proto
           TEST_DEPS nlohmann_json::nlohmann_json)
cx_package(lister/internal/service/models DEPS cx_common lister_utils lister_api_proto nlohmann_json::nlohmann_json)

cx_bench(lister_primitives_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/lister_primitives_bench.cpp DEPS lister_utils)

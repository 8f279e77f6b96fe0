# Lister primitives: the result-file rows and the frag and worker records are packages of their
# own because they need the lister's schema, which the worker's build cannot link.
cx_package(lister/pkg/resultfile DEPS cx_logger cx_common api_lister_proto
           TEST_DEPS nlohmann_json::nlohmann_json TEST_PROGRAM lister_service_parts)
cx_package(lister/internal/service/models DEPS cx_common lister_jobstore api_lister_proto nlohmann_json::nlohmann_json TEST_PROGRAM lister_service_parts)

cx_bench(lister_primitives_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/lister_primitives_bench.cpp DEPS cx_common)

# Loggers (structured logger, encoders, rotating files, logger files), the per-call query-log
# event data, and the request context with its metadata helpers.
cx_package(framework/cx_logger DEPS cx_common PkgConfig::YAMLCPP ZLIB::ZLIB
           TEST_DEPS nlohmann_json::nlohmann_json)
target_link_libraries(cx_logger PRIVATE nlohmann_json::nlohmann_json)
cx_package(framework/cx_query/querylogger DEPS cx_logger TEST_DEPS nlohmann_json::nlohmann_json TEST_PROGRAM cx_parts)
cx_package(framework/cx_interceptor/tags DEPS cx_common cx_logger TEST_PROGRAM cx_parts)
cx_package(framework/cx_interceptor/logging/zap/ctxzap DEPS cx_interceptor_tags cx_query_querylogger cx_logger
           TEST_DEPS nlohmann_json::nlohmann_json TEST_PROGRAM cx_parts)
cx_bench(logger_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/logger_bench.cpp DEPS cx_logger)

# Metrics: our Prometheus client, the framework registry and the metrics server.
cx_package(framework/cx_prom DEPS cx_common PkgConfig::HTTPLIB TEST_DEPS testing_support)
cx_bench(prom_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/prom_bench.cpp DEPS cx_prom)

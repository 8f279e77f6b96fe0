# The local registry's cache entries and cache files.
cx_package(vestrel/pkg/plugin/localregistry/common DEPS vestrel_model_pb vestrel_model vestrel_plugin vestrel_log
           vestrel_server_api vestrel_server_api_codec cx_common protobuf::libprotobuf)
# Wrapping, saving and loading answers of 1,000 and 10,000 instances; the smoke run checks them.
cx_bench(vestrel_cache_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/vestrel_cache_bench.cpp
         DEPS vestrel_plugin_localregistry_common vestrel_model_pb SMOKE --benchmark_min_time=0.001)

# Routing clusters and the cluster cache live in the registry model; they stand on the path tree,
# the weighted choice and random UUIDs (the cache's revision). The algorithms library links the
# model too: CMake repeats such cycles of static libraries on the link line.
target_link_libraries(vestrel_model PUBLIC vestrel_trie vestrel_algorithm PkgConfig::UUID)
cx_bench(vestrel_cluster_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/vestrel_cluster_bench.cpp DEPS vestrel_model vestrel_metric)

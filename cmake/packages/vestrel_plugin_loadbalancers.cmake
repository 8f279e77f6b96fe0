# The registry client's load balancers, one package each, on the helpers they share.
cx_package(vestrel/pkg/plugin/loadbalancer/common DEPS vestrel_plugin_loadbalancer vestrel_algorithm_hash vestrel_config vestrel_log vestrel_model TEST_PROGRAM vestrel_plugin_routing)
cx_package(vestrel/pkg/plugin/loadbalancer/weightedrandom DEPS vestrel_plugin_loadbalancer_common vestrel_algorithm TEST_PROGRAM vestrel_plugin_loadbalancers)
cx_package(vestrel/pkg/plugin/loadbalancer/hash DEPS vestrel_plugin_loadbalancer_common vestrel_algorithm TEST_PROGRAM vestrel_plugin_loadbalancers)
cx_package(vestrel/pkg/plugin/loadbalancer/maglev DEPS vestrel_plugin_loadbalancer_common TEST_PROGRAM vestrel_plugin_loadbalancers)
# RegisterVestrelPlugins registers each of them.
target_link_libraries(vestrel_plugin_builtin PUBLIC vestrel_plugin_loadbalancer_weightedrandom vestrel_plugin_loadbalancer_hash
                      vestrel_plugin_loadbalancer_maglev)
cx_package(vestrel/pkg/plugin/loadbalancer/ringhash DEPS vestrel_plugin_loadbalancer_common fmt::fmt TEST_PROGRAM vestrel_plugin_loadbalancers)
target_link_libraries(vestrel_plugin_builtin PUBLIC vestrel_plugin_loadbalancer_ringhash)
# The no-op weight adjuster "rateDelayAdjuster".
cx_package(vestrel/pkg/plugin/weightadjuster/ratedelay DEPS vestrel_plugin_weightadjuster TEST_DEPS vestrel_model TEST_PROGRAM vestrel_plugin_routing)
target_link_libraries(vestrel_plugin_builtin PUBLIC vestrel_plugin_weightadjuster_ratedelay)
cx_bench(vestrel_lb_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/vestrel_lb_bench.cpp
         DEPS vestrel_plugin_loadbalancer_weightedrandom vestrel_plugin_loadbalancer_hash vestrel_plugin_loadbalancer_maglev
              vestrel_plugin_loadbalancer_ringhash)
# "dynamicWeightedRandom": subscribes to the registry's dynamic weights through the server
# connector and hands them to the local registry.
cx_package(vestrel/pkg/plugin/loadbalancer/dynamicweightrandom
           DEPS vestrel_plugin_loadbalancer_common vestrel_plugin_localregistry_common vestrel_plugin_localregistry
                vestrel_plugin_serverconnector vestrel_server_api vestrel_algorithm fmt::fmt TEST_PROGRAM vestrel_plugin_loadbalancers)
target_link_libraries(vestrel_plugin_builtin PUBLIC vestrel_plugin_loadbalancer_dynamicweightrandom)

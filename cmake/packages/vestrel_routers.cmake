# Test support of the routers, load balancers and breakers: services from instance tables, route
# rules from proto-JSON, scripted and seeded random sources. Tests only.
if(CX_BUILD_TESTS OR CX_BUILD_BENCH)
  cx_package(vestrel/pkg/plugin/servicerouter/common/routertest NAME vestrel_router_testing
             DEPS vestrel_plugin vestrel_model vestrel_model_pb vestrel_algorithm vestrel_config vestrel_log vestrel_server_api
                  vestrel_server_api_codec
                  GTest::gtest)
endif()
# The routers: the shared route checks, the filter-only router that ends every chain, the
# rule-based router and the destination-metadata router.
if(NOT TARGET PkgConfig::RE2)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
endif()
cx_package(vestrel/pkg/plugin/servicerouter/common DEPS vestrel_plugin_servicerouter vestrel_model vestrel_server_api
           TEST_DEPS vestrel_router_testing TEST_PROGRAM vestrel_plugin_routing)
# Only the shared checks compile patterns, so RE2's flags stay out of the routers' dependents.
target_link_libraries(vestrel_plugin_servicerouter_common PRIVATE PkgConfig::RE2)
cx_package(vestrel/pkg/plugin/servicerouter/filteronly DEPS vestrel_plugin_servicerouter vestrel_config
           TEST_DEPS vestrel_router_testing TEST_PROGRAM vestrel_plugin_routing)
cx_package(vestrel/pkg/plugin/servicerouter/rulebase
           DEPS vestrel_plugin_servicerouter_common vestrel_plugin_servicerouter vestrel_algorithm vestrel_config vestrel_log
                vestrel_server_api vestrel_server_api_codec fmt::fmt nlohmann_json::nlohmann_json
           TEST_DEPS vestrel_router_testing vestrel_plugin_servicerouter_filteronly TEST_PROGRAM vestrel_plugin_routing)
cx_package(vestrel/pkg/plugin/servicerouter/dstmeta DEPS vestrel_plugin_servicerouter_common vestrel_plugin_servicerouter vestrel_log
           TEST_DEPS vestrel_router_testing vestrel_plugin_servicerouter_filteronly vestrel_plugin_servicerouter_rulebase TEST_PROGRAM vestrel_plugin_servicerouters)
# The nearby router (levels, settings, start-up location wait, nearby route rules), the canary
# router and the set-division router.
cx_package(vestrel/pkg/plugin/servicerouter/nearbybase
           DEPS vestrel_plugin_servicerouter_common vestrel_plugin_servicerouter vestrel_algorithm vestrel_config vestrel_log
                vestrel_model vestrel_server_api fmt::fmt
           TEST_DEPS vestrel_router_testing vestrel_plugin_servicerouter_filteronly vestrel_plugin TEST_PROGRAM vestrel_plugin_servicerouters)
cx_package(vestrel/pkg/plugin/servicerouter/canary DEPS vestrel_plugin_servicerouter vestrel_config vestrel_model
           TEST_DEPS vestrel_router_testing TEST_PROGRAM vestrel_plugin_servicerouters)
cx_package(vestrel/pkg/plugin/servicerouter/setdivision DEPS vestrel_plugin_servicerouter vestrel_plugin vestrel_log vestrel_model
           TEST_DEPS vestrel_router_testing vestrel_plugin_servicerouter_nearbybase TEST_PROGRAM vestrel_plugin_servicerouters)
# RegisterVestrelPlugins registers the routers.
target_link_libraries(vestrel_plugin_builtin PUBLIC vestrel_plugin_servicerouter_filteronly
                      vestrel_plugin_servicerouter_rulebase vestrel_plugin_servicerouter_dstmeta
                      vestrel_plugin_servicerouter_nearbybase vestrel_plugin_servicerouter_canary
                      vestrel_plugin_servicerouter_setdivision)
# A lookup through a rule with a TEXT regex and one with a PARAMETER regex.
cx_bench(vestrel_rule_router_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/vestrel_rule_router_bench.cpp
         DEPS vestrel_plugin_servicerouter_rulebase vestrel_router_testing)

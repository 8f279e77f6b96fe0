# Test support of the routers, load balancers and breakers: services from instance tables, route
# rules from proto-JSON, scripted and seeded random sources. Tests only.
cx_package(vestrel/pkg/plugin/servicerouter/common/routertest NAME vestrel_router_testing
           DEPS vestrel_plugin vestrel_model vestrel_algorithm vestrel_config vestrel_log vestrel_server_api vestrel_server_api_codec
                GTest::gtest)

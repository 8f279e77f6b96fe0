# The registry client's entry: start-up of one client (context, plugins, connection manager,
# engine), the consumer and provider interfaces over it, the loggers' configuration and the
# client's identity. The callers' narrow consumer interface (consumer.h) is header-only for the
# consumer stand-in (testing/vestrel), which links none of the client.
cx_package(vestrel/api
           DEPS vestrel_flow vestrel_network vestrel_plugin_builtin vestrel_plugin vestrel_config vestrel_clock
                vestrel_algorithm vestrel_log vestrel_model cx_common
           TEST_DEPS testing_vestrel vestrel_server_api)
# Call results fed back through a started client from 1 and 8 threads, and the threads per
# client; the smoke run checks that a client starts and takes call results.
cx_bench(vestrel_client_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/vestrel_client_bench.cpp
         DEPS vestrel_api testing_vestrel GTest::gtest SMOKE --benchmark_min_time=0.001)

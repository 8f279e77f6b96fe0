# cruvo, the services' binding to the native route client (ruvoapi).
cx_package(tavesk/components/nameservice/ruvo DEPS ruvoapi TEST_DEPS testing_support testing_ruvoagent)
cx_bench(ruvo_route_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/ruvo_route_bench.cpp
         DEPS tavesk_components_nameservice_ruvo testing_ruvoagent SMOKE --benchmark_min_time=0.001)

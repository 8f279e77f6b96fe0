# The local stand-in of the object-storage service: a library that tests start in-process and
# the vabo-standin program for other processes.
cx_package(testing/vabo
  DEPS cx_common pugixml::pugixml nlohmann_json::nlohmann_json
       OpenSSL::Crypto Threads::Threads
  TEST_DEPS PkgConfig::HTTPLIB testing_support)
cx_program(vabo-standin testing/vabo/cmd DEPS testing_vabo)
if(TARGET testing_vabo_test)
  # The program's own test starts the built binary as a separate process.
  add_dependencies(testing_vabo_test vabo-standin)
  cx_test_paths(testing_vabo_test VABO_STANDIN_BIN "$<TARGET_FILE:vabo-standin>")
endif()
if(TARGET trelkit_crc64_test)
  # The client's CRC-64 and the stand-in's independent one check each other.
  target_link_libraries(trelkit_crc64_test PRIVATE testing_vabo)
endif()
cx_bench(vabo_standin_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/vabo_standin_bench.cpp
         DEPS testing_vabo PkgConfig::HTTPLIB testing_support)

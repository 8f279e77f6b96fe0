# The object, listing and multipart operations live in the trelkit package itself; their tests
# talk to the in-process stand-in over loopback sockets, and the throughput benchmark drives the
# same pair with a gigabyte of data.
if(TARGET trelkit_test)
  target_link_libraries(trelkit_test PRIVATE testing_vabo)
  # Downloads from URLs read from a web origin of their own.
  target_link_libraries(trelkit_test PRIVATE testing_origin)
endif()
cx_bench(trelkit_ops_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/trelkit_ops_bench.cpp
         DEPS trelkit testing_vabo trelkit_crc64 testing_support)

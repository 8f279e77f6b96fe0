# Test support shared by every package's tests: the child-process helper, reserved loopback
# ports and bounded polling (the header-only helpers beside them need no library).
cx_package(testing/support DEPS Threads::Threads
           TEST_DEPS PkgConfig::HTTPLIB)

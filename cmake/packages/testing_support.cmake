# Test support shared by every package's tests: the child-process helper, reserved loopback
# ports, bounded polling and certificates made at run time for TLS tests (the header-only helpers
# beside them need no library).
cx_package(testing/support DEPS Threads::Threads cx_common OpenSSL::Crypto
           TEST_DEPS PkgConfig::HTTPLIB cx_interceptor_testproto)

# A web origin over a real socket for the plain-HTTP source downloaders' tests.
cx_package(testing/origin DEPS testing_vabo cx_common TEST_DEPS PkgConfig::HTTPLIB testing_support TEST_PROGRAM testing_standins)

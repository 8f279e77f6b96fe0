# The stand-ins of the KS3 and UFile object APIs (header signatures checked on their own),
# started in-process by those downloaders' tests.
cx_package(testing/objectapi DEPS PkgConfig::HTTPLIB OpenSSL::Crypto Threads::Threads TEST_PROGRAM testing_standins)

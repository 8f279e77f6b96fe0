# The stand-in of Kodo's management API (bucket query and key status), started in-process by the
# Kodo downloader's tests.
cx_package(testing/kodo DEPS PkgConfig::HTTPLIB nlohmann_json::nlohmann_json OpenSSL::Crypto Threads::Threads TEST_PROGRAM testing_standins)

# The stand-in of the time-series database the worker's monitor writes to, started in-process by
# the monitor's tests.
cx_package(testing/tevrin DEPS PkgConfig::HTTPLIB nlohmann_json::nlohmann_json OpenSSL::SSL Threads::Threads)

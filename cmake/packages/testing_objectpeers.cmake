# Stand-ins of the header-signed and bce-signed object services (their listings; downloaders'
# tests extend them), on one shared core of buckets, paging, faults and signature pieces (the
# conditions of reads are judged by the vabo stand-in's wire helpers).
cx_package(testing/bucketpeer DEPS testing_vabo cx_common PkgConfig::HTTPLIB OpenSSL::Crypto Threads::Threads
           TEST_DEPS testing_support TEST_PROGRAM testing_standins)
cx_package(testing/oss DEPS testing_bucketpeer TEST_DEPS testing_obs TEST_PROGRAM testing_standins)
cx_package(testing/obs DEPS testing_bucketpeer)
cx_package(testing/bos DEPS testing_bucketpeer nlohmann_json::nlohmann_json TEST_PROGRAM testing_standins)
cx_package(testing/ufile DEPS testing_bucketpeer nlohmann_json::nlohmann_json)
# The USS stand-in: its REST API behind its own signature check.
cx_package(testing/uss DEPS testing_bucketpeer testing_vabo nlohmann_json::nlohmann_json OpenSSL::Crypto TEST_PROGRAM testing_standins)

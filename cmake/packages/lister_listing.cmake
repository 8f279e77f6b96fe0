# Source listing: the listing contract, concurrent listing, line sources, URL lists and local
# directories.
cx_package(lister/pkg/lister DEPS cx_common cx_logger cx_config fennic nlohmann_json::nlohmann_json
           TEST_DEPS PkgConfig::HTTPLIB)
cx_package(lister/pkg/lister/urls DEPS lister_lister)
cx_package(lister/pkg/lister/local DEPS lister_lister)
# The signatures of the header-signed, bce-auth-v1 and Shared Key object services.
cx_package(lister/pkg/lister/cloudsign DEPS fennic cx_common OpenSSL::Crypto)
# The table every object-source lister's tests run against their service's stand-in.
cx_package(lister/pkg/lister/listertest DEPS lister_lister lister_lister_s3client PkgConfig::HTTPLIB)

# Service registration with a Consul agent, and the announced local address.
cx_package(framework/cxgrpc/utils DEPS cx_common)
cx_package(framework/cxgrpc/discovery/consul DEPS cxgrpc_utils cx_common fennic nlohmann_json::nlohmann_json OpenSSL::Crypto)

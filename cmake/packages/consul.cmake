# Service registration with a Consul agent, the announced local address, and the TLS credentials
# of gRPC servers and channels.
cx_package(framework/cxgrpc/utils DEPS cx_common gRPC::grpc++
           TEST_DEPS testing_support cx_interceptor_testproto)
cx_package(framework/cxgrpc/discovery/consul DEPS cxgrpc_utils cx_common fennic nlohmann_json::nlohmann_json OpenSSL::Crypto)
# Registration with the service registry and the rules of its dormant client-side balancer.
cx_package(framework/cxgrpc/discovery/vestrel DEPS cx_common vestrel_model gRPC::grpc++)

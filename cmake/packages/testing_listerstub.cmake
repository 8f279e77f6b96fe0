# A scripted lister for the worker's tests: MigrationService on a loopback gRPC server.
cx_package(testing/listerstub DEPS api_lister_workerview_proto gRPC::grpc++)

# The bootstrapper's gRPC pieces: the health service.
cx_proto_library(cx_boot_health_proto GRPC
                 PROTOS framework/cx_boot/health/proto/grpc/health/v1/health.proto
                 IMPORT_DIRS framework/cx_boot/health/proto)
cx_package(framework/cx_boot/health DEPS cx_boot_health_proto)

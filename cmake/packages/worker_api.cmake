# The worker's gRPC schema (WorkerService) with its client, and the worker's client of the
# lister's MigrationService.
#
# The WorkerService schema imports nothing and names its file record FragFile, so it links
# beside either build of the MigrationService schema: the lister's (whose pushes go through
# WorkerServiceClient) and the worker's view.
cx_proto_library(worker_api_proto GRPC
                 PROTOS worker/api/migration_rpc_worker.proto
                 IMPORT_DIRS worker)
cx_package(worker/api DEPS worker_api_proto cx_interceptor cx_common
           TEST_DEPS lister_api_proto)
cx_package(worker/api/listerclient DEPS worker_api lister_api_workerview_proto cx_interceptor cx_common cxgrpc_utils
           TEST_DEPS lister_api_workerview testing_support)

# The worker's service layer: the lister connection, the job table and its entries, frag intake
# and results, the per-job sync loops, and the WorkerService handlers.
cx_package(worker/internal/service
           DEPS api_listerclient api_worker api_worker_proto api_lister_workerview_proto worker_loadmanager
                worker_tokenbucket worker_transfer worker_transfer_uploader worker_transfer_vabo worker_transfer_innervabo
                worker_transfer_urls worker_transfer_kodoCdn worker_transfer_azure worker_transfer_oss worker_transfer_obs
                worker_transfer_bos
                worker_transfer_s3 worker_transfer_s3protocol worker_transfer_kodo worker_transfer_ks3 worker_transfer_ufile worker_transfer_uss
                worker_ruvo worker_tools worker_conf
                cx_common_pbmask cxgrpc_utils cx_interceptor cx_interceptor_auth cx_interceptor_logging_zap_ctxzap fennic cx_logger
                cx_boot cx_common nlohmann_json::nlohmann_json PkgConfig::HTTPLIB
           TEST_DEPS testing_listerstub testing_support testing_vabo testing_kodo worker_transfer_transfertest api_worker)

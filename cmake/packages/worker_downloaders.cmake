# The source downloaders' shared core.
cx_package(worker/pkg/transfer/downloader DEPS worker_transfer worker_tokenbucket worker_scheduler_limiter worker_ruvo lister_utils fennic cx_logger cx_common
           TEST_DEPS testing_support PkgConfig::HTTPLIB)

# The source downloaders' shared core.
cx_package(worker/pkg/transfer/downloader DEPS worker_transfer worker_ruvo fennic cx_logger cx_common
           TEST_DEPS testing_support PkgConfig::HTTPLIB)

# File profiles of a process life: gperftools' CPU sampler (and its heap profiler when the
# process runs on tcmalloc), the other kinds as files of the same life cycle.
pkg_check_modules(GPERFTOOLS_PROFILER REQUIRED IMPORTED_TARGET libprofiler)
cx_package(framework/cx_common/pprof DEPS cx_common PkgConfig::GPERFTOOLS_PROFILER TEST_PROGRAM cx_parts)

# The registry client's metric primitives: slice windows of per-instance call counts.
cx_package(vestrel/pkg/metric DEPS vestrel_clock vestrel_log vestrel_model cx_common TEST_PROGRAM vestrel_base)

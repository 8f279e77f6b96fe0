# The registry client's plugin registry and per-client plugin manager.
cx_package(vestrel/pkg/plugin DEPS vestrel_config vestrel_model vestrel_log cx_common fmt::fmt)

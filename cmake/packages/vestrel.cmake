# The registry client's foundations: errors, keys and tables (model).
cx_package(vestrel/pkg/model DEPS cx_common fmt::fmt)

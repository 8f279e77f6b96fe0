# The registry client's foundations: errors, keys and tables (model).
cx_package(vestrel/pkg/model DEPS cx_common fmt::fmt)
# The cached clock, the path tree, the small algorithms and the named hash functions.
cx_package(vestrel/pkg/clock DEPS vestrel_model cx_common)
cx_package(vestrel/pkg/trie)
cx_package(vestrel/pkg/algorithm DEPS vestrel_model cx_common)
cx_package(vestrel/pkg/algorithm/hash DEPS cx_common PkgConfig::MURMURHASH)
# The five logger slots of each client version and the file-logger kind.
cx_package(vestrel/pkg/log DEPS vestrel_model cx_logger cx_common fmt::fmt)

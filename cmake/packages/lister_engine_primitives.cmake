# Small pieces of the lister's engine.
cx_package(lister/pkg/tokenbucket DEPS cx_common)
cx_package(lister/pkg/metrics DEPS cx_prom)

# Source listing: the listing contract and concurrent listing.
cx_package(lister/pkg/lister DEPS cx_common cx_logger)

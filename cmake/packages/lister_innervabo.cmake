# The internal vabo lister, on the shared paged listing and the internal variant of the vabo
# client; its tests run against the in-process vabo stand-in and a scripted listing peer.
cx_package(lister/pkg/lister/innervabo DEPS lister_lister_vabo lister_lister_aws internal_trelkit trelkit fennic
           cx_logger TEST_DEPS testing_vabo PkgConfig::HTTPLIB TEST_PROGRAM lister_listers)

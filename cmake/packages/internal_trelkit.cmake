# The storage client of the service's internal endpoints: the trelkit client under this variant's
# policy (endpoint per attempt, request and signing form, retry rule), its endpoint settings and
# the registry lookup behind a consumer interface. Its tests talk to the in-process stand-in over
# loopback sockets.
cx_package(internal-trelkit NAME internal_trelkit
  DEPS trelkit vestrel_api cx_common fennic PkgConfig::YAMLCPP fmt::fmt
  TEST_DEPS testing_vabo testing_support PkgConfig::HTTPLIB)

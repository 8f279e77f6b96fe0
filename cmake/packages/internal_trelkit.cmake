# The storage client of the service's internal endpoints: the trelkit client under this variant's
# policy (endpoint per attempt, request and signing form, retry rule), its endpoint settings and
# the registry lookup behind a consumer interface. Its tests talk to the in-process stand-in over
# loopback sockets.
cx_package(internal-trelkit NAME internal_trelkit
  DEPS trelkit vestrel_api cx_common fennic PkgConfig::YAMLCPP fmt::fmt
  TEST_DEPS testing_vabo testing_support PkgConfig::HTTPLIB)
# Its bucket operations are the public client's extended ones under this variant's policy: a
# library of their own beside trelkit_ext, for the command line (see cmake/packages/trelkit.cmake).
cx_package_part(internal_trelkit internal_trelkit_bucket FILES bucket DEPS trelkit_ext
  TEST_DEPS testing_vabo testing_support PkgConfig::HTTPLIB)

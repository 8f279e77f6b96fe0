# The registry's result codes and their texts, for both schema versions (headers beside the
# schemas: vestrel-server-api/api/v1/model/codes.h, v2/model/codes.h).
cx_package(vestrel-server-api/api/codes NAME vestrel_server_api_codes)

# The version-1 batch helpers over the generated records, with the wire tests of the schemas of
# rate limits, flux, mesh, client report, discover and dynamic weight.
cx_package(vestrel-server-api/api/v1/model NAME vestrel_server_api_v1
  DEPS vestrel_server_api vestrel_server_api_codes)

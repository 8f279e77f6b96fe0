# The registry's result codes and their texts, for both schema versions (headers beside the
# schemas: vestrel-server-api/api/v1/model/codes.h, v2/model/codes.h).
cx_package(vestrel-server-api/api/codes NAME vestrel_server_api_codes)

# Distributed rate limiting: the rate-limit servers' result codes with the wire tests of their
# schema (vestrel-server-api/api/metric/v2).
cx_package(vestrel-server-api/api/metric/v2 NAME vestrel_server_api_metric_v2
  DEPS vestrel_server_api
  TEST_DEPS vestrel_server_api_codec)

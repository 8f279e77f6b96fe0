# The registry client's connection manager: clusters of registry servers, reference-counted
# connections, readiness of the discover cluster, the switch task and call-result feedback.
cx_package(vestrel/pkg/network
  DEPS vestrel_config vestrel_model vestrel_log vestrel_algorithm cx_common fmt::fmt TEST_PROGRAM vestrel_base)

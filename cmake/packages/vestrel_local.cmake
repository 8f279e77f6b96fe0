# The registry client's local values of cached instances and instance lists.
cx_package(vestrel/pkg/model/local DEPS vestrel_metric vestrel_model cx_common TEST_PROGRAM vestrel_base)

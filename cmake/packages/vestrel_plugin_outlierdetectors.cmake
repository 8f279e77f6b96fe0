# The outlier detectors: the http, tcp and udp probes and what they share.
cx_package(vestrel/pkg/plugin/outlierdetection/utils
           DEPS vestrel_plugin_outlierdetection vestrel_plugin vestrel_config vestrel_model cx_common TEST_PROGRAM vestrel_plugin_outlierdetectors)
cx_package(vestrel/pkg/plugin/outlierdetection/http DEPS vestrel_plugin_outlierdetection_utils vestrel_log fennic
           TEST_DEPS PkgConfig::HTTPLIB TEST_PROGRAM vestrel_plugin_outlierdetectors)
cx_package(vestrel/pkg/plugin/outlierdetection/tcp DEPS vestrel_plugin_outlierdetection_utils vestrel_log TEST_PROGRAM vestrel_plugin_outlierdetectors)
cx_package(vestrel/pkg/plugin/outlierdetection/udp DEPS vestrel_plugin_outlierdetection_utils vestrel_log TEST_PROGRAM vestrel_plugin_outlierdetectors)
# RegisterVestrelPlugins registers the three detectors (this file comes after vestrel_plugin.cmake).
target_link_libraries(vestrel_plugin_builtin PUBLIC vestrel_plugin_outlierdetection_http
                      vestrel_plugin_outlierdetection_tcp vestrel_plugin_outlierdetection_udp)

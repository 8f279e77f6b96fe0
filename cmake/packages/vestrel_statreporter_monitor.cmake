# The "stat2Monitor" reporter's counting: the API call counters of one report window and the
# per-instance counters of reported service calls, the records made of them, and the configuration
# report.
cx_package(vestrel/pkg/plugin/statreporter/monitor
           DEPS vestrel_model vestrel_config vestrel_plugin vestrel_monitor_api cx_common fmt::fmt nlohmann_json::nlohmann_json)

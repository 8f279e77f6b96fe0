# The "stat2Monitor" reporter's counting: the API call counters of one report window and the
# per-instance counters of reported service calls, and the records made of them.
cx_package(vestrel/pkg/plugin/statreporter/monitor DEPS vestrel_model vestrel_monitor_api cx_common fmt::fmt)

# The subscription plugin: watch queues fed from the local cache's instance-list updates.
cx_package(vestrel/pkg/plugin/subscribe/localchannel
           DEPS vestrel_plugin_subscribe vestrel_plugin vestrel_config vestrel_model vestrel_log cx_common
           TEST_DEPS vestrel_model_local TEST_PROGRAM vestrel_base)
# RegisterVestrelPlugins registers it (this file comes after vestrel_plugin.cmake).
target_link_libraries(vestrel_plugin_builtin PUBLIC vestrel_plugin_subscribe_localchannel)

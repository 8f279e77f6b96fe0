/*
 * Fills the plugin registry with the plugin types and the plugins built into the client. Types
 * come first, each bringing its interface and proxy, and then the plugins that implement them, so
 * that every type ends up with at least one plugin. The entry point does this once per process on
 * the global registry, while its two helpers work on the registry they are given.
 */
#include "vestrel/pkg/plugin/alarmreporter/alarmreporter.h"
#include "vestrel/pkg/plugin/alarmreporter/file/file.h"
#include "vestrel/pkg/plugin/builtin/builtin.h"
#include "vestrel/pkg/plugin/circuitbreaker/circuitbreaker.h"
#include "vestrel/pkg/plugin/circuitbreaker/errorcheck/errorcheck.h"
#include "vestrel/pkg/plugin/circuitbreaker/errorcount/errorcount.h"
#include "vestrel/pkg/plugin/circuitbreaker/errorrate/errorrate.h"
#include "vestrel/pkg/plugin/loadbalancer/dynamicweightrandom/dynamicweightrandom.h"
#include "vestrel/pkg/plugin/loadbalancer/hash/hash.h"
#include "vestrel/pkg/plugin/loadbalancer/loadbalancer.h"
#include "vestrel/pkg/plugin/loadbalancer/maglev/maglev.h"
#include "vestrel/pkg/plugin/loadbalancer/ringhash/ringhash.h"
#include "vestrel/pkg/plugin/loadbalancer/weightedrandom/weightedrandom.h"
#include "vestrel/pkg/plugin/localregistry/inmemory/inmemory.h"
#include "vestrel/pkg/plugin/localregistry/localregistry.h"
#include "vestrel/pkg/plugin/outlierdetection/http/http.h"
#include "vestrel/pkg/plugin/outlierdetection/outlierdetection.h"
#include "vestrel/pkg/plugin/outlierdetection/tcp/tcp.h"
#include "vestrel/pkg/plugin/outlierdetection/udp/udp.h"
#include "vestrel/pkg/plugin/ratelimiter/ratelimiter.h"
#include "vestrel/pkg/plugin/ratelimiter/reject/reject.h"
#include "vestrel/pkg/plugin/ratelimiter/unirate/unirate.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/connector.h"
#include "vestrel/pkg/plugin/serverconnector/serverconnector.h"
#include "vestrel/pkg/plugin/servicerouter/canary/canary.h"
#include "vestrel/pkg/plugin/servicerouter/dstmeta/dstmeta.h"
#include "vestrel/pkg/plugin/servicerouter/filteronly/filteronly.h"
#include "vestrel/pkg/plugin/servicerouter/nearbybase/nearbybase.h"
#include "vestrel/pkg/plugin/servicerouter/rulebase/rulebase.h"
#include "vestrel/pkg/plugin/servicerouter/servicerouter.h"
#include "vestrel/pkg/plugin/servicerouter/setdivision/setdivision.h"
#include "vestrel/pkg/plugin/statreporter/monitor/reporter.h"
#include "vestrel/pkg/plugin/statreporter/ratelimit/reporter.h"
#include "vestrel/pkg/plugin/statreporter/serviceinfo/reporter.h"
#include "vestrel/pkg/plugin/statreporter/serviceroute/reporter.h"
#include "vestrel/pkg/plugin/statreporter/statreporter.h"
#include "vestrel/pkg/plugin/subscribe/localchannel/localchannel.h"
#include "vestrel/pkg/plugin/subscribe/subscribe.h"
#include "vestrel/pkg/plugin/weightadjuster/ratedelay/ratedelay.h"
#include "vestrel/pkg/plugin/weightadjuster/weightadjuster.h"

namespace vestrel::plugin::builtin {

// Makes the plugin types known, without any plugin. The alarm reporter's Register() shows the
// pattern: it records the interface under its type and then the proxy that forwards calls to the
// real plugin. A new plugin type needs its line here before a plugin of that type is registered
// below.
void RegisterTypeLayers(Registry& registry) {
  serverconnector::Register(registry);
  localregistry::Register(registry);
  servicerouter::Register(registry);
  loadbalancer::Register(registry);
  outlierdetection::Register(registry);
  circuitbreaker::Register(registry);
  weightadjuster::Register(registry);
  statreporter::Register(registry);
  alarmreporter::Register(registry);
  subscribe::Register(registry);
  ratelimiter::Register(registry);
}

// Registers the service routers directly, naming the interface and the class for each. The
// service-router type must already be in the registry when this runs.
void RegisterRouters(Registry& registry) {
  registry.RegisterConfigurablePlugin<servicerouter::ServiceRouter, servicerouter::filteronly::InstancesFilter>();
  registry.RegisterConfigurablePlugin<servicerouter::ServiceRouter, servicerouter::rulebase::RuleBasedInstancesFilter>();
  registry.RegisterConfigurablePlugin<servicerouter::ServiceRouter, servicerouter::dstmeta::InstancesFilter>();
  // The only router here with a settings kind. The function makes a new record at each call, so
  // two configurations do not share one; the other routers are registered without settings.
  registry.RegisterConfigurablePlugin<servicerouter::ServiceRouter, servicerouter::nearbybase::NearbyBasedInstancesFilter>(
      [] { return std::make_shared<config::NearbyRecord>(); });
  registry.RegisterConfigurablePlugin<servicerouter::ServiceRouter, servicerouter::canary::CanaryRouterFilter>();
  registry.RegisterConfigurablePlugin<servicerouter::ServiceRouter, servicerouter::setdivision::SetEnableFilter>();
}

// May be called repeatedly and from several threads. The first call does the work, and concurrent
// callers wait until it is finished, so on return the registry is filled for each of them. If a
// registration throws, the flag stays unset and the next call starts again from the top.
void RegisterVestrelPlugins() {
  static std::once_flag once;
  // The plugins themselves register here, after the type layers, as their packages are added.
  std::call_once(once, [] {
    Registry& registry = Registry::Global();
    // Must stay ahead of the plugin registrations below, which refer to the types by their
    // interfaces.
    RegisterTypeLayers(registry);
    ratelimiter::reject::RegisterPlugin(registry);
    ratelimiter::unirate::RegisterPlugin(registry);
    loadbalancer::weightedrandom::Register(registry);
    loadbalancer::dynamicweightrandom::Register(registry);
    loadbalancer::hash::Register(registry);
    loadbalancer::maglev::Register(registry);
    loadbalancer::ringhash::Register(registry);
    weightadjuster::ratedelay::Register(registry);
    RegisterRouters(registry);
    serverconnector::grpc::RegisterPlugin(registry);
    localregistry::inmemory::RegisterPlugin(registry);
    circuitbreaker::errorcount::Register(registry);
    circuitbreaker::errorrate::Register(registry);
    circuitbreaker::errorcheck::Register(registry);
    outlierdetection::http::Register(registry);
    outlierdetection::tcp::Register(registry);
    outlierdetection::udp::Register(registry);
    subscribe::localchannel::Register(registry);
    // Adds "alarm2file", which reports itself enabled under any configuration and accepts alarms
    // without acting on them.
    alarmreporter::file::RegisterPlugin(registry);
    statreporter::monitor::RegisterPlugin(registry);
    statreporter::serviceinfo::RegisterPlugin(registry);
    statreporter::serviceroute::RegisterPlugin(registry);
    statreporter::ratelimit::RegisterPlugin(registry);
  });
}

}  // namespace vestrel::plugin::builtin

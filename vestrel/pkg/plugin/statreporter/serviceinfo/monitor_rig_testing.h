// Test support of the service cache and route record reporters against the registry stand-in's
// monitor: the stand-in with the client's connection manager, and the client's own cache on the
// same fake clock with the client's token and, when asked for, its application id for signing.
// Tests only.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <google/protobuf/util/json_util.h>

#include "monitor/vestrel/v1/serviceroute.pb.h"
#include "vestrel/pkg/plugin/statreporter/basereporter/monitor_testing.h"
#include "vestrel/pkg/plugin/statreporter/serviceinfo/records_testing.h"

namespace vestrel::plugin::statreporter::recordtest {

inline const cx_common::WallTime kRigStart{std::chrono::seconds(1700000000)};

// The connect time-out of the rig's client. Every report cycle dials the monitor anew (its
// connections are short), and on a loaded machine a loopback dial of a sanitized build can take
// longer than the default half second: the cycle then reports nothing, which is not what the tests
// look at. A dial that succeeds returns at once; only a broken one waits this long.
inline constexpr std::chrono::seconds kRigConnectTimeout{30};

// Resolves every field type the records reach, on the calling thread: the library resolves them
// lazily, and the thread checker does not see its once-guard, so a first resolution on a test's
// thread while a server thread prints a record reads as a race.
inline void ResolveFieldTypes(const google::protobuf::Descriptor* d, std::set<const google::protobuf::Descriptor*>& seen) {
  if (d == nullptr || !seen.insert(d).second) return;
  for (int i = 0; i < d->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = d->field(i);
    (void)f->type();
    if (f->enum_type() != nullptr) (void)f->enum_type()->value_count();
    ResolveFieldTypes(f->message_type(), seen);
  }
}
inline void ResolveRecordTypes() {
  std::set<const google::protobuf::Descriptor*> seen;
  for (const auto* d : {v1::ServiceInfo::descriptor(), v1::ServiceCircuitbreak::descriptor(),
                        v1::MeshResourceInfo::descriptor(), v1::ServiceRouteRecord::descriptor(),
                        v1::StatResponse::descriptor()}) {
    ResolveFieldTypes(d, seen);
  }
}

struct Rig {
  // The stand-in (its clock starting at kRigStart unless the options say otherwise), then the
  // cache, changed by `adjust` before it is initialised.
  void Start(testsupport::PeerOptions o = {}, const std::function<void(config::ConfigurationImpl&)>& adjust = {}) {
    if (!o.wallStart) o.wallStart = kRigStart;
    ResolveRecordTypes();
    peers.Start(o);
    if (::testing::Test::HasFatalFailure()) return;
    peers.cfg->GetGlobal()->GetServerConnector()->SetConnectTimeout(kRigConnectTimeout);
    peers.Connect();
    if (::testing::Test::HasFatalFailure()) return;
    cache = std::make_unique<Cache>(peers.clock);
    cache->setup.valueCtx->SetValue(model::ContextKeyToken, peers.token);
    cache->setup.cfg->GetGlobal()->GetAuthority()->SetAppId(o.appId);
    cache->setup.cfg->GetGlobal()->GetAuthority()->SetAppToken(o.appToken);
    if (adjust) adjust(*cache->setup.cfg);
    auto st = cache->Init();
    ASSERT_TRUE(st) << st.error().Text();
  }
  // The cache goes before the stand-in; the reporter's task must have ended already.
  void Stop() {
    cache.reset();
    peers.Stop();
  }
  // The monitor becomes reachable (after a start without it).
  void ReachMonitor() { peers.engine->Set("vestrel.monitor", "127.0.0.1", static_cast<uint32_t>(peers.standin->Port())); }

  // The records of one call, read back from the stand-in's JSON.
  template <class M>
  std::vector<M> Sent(const std::string& method) {
    std::vector<M> out;
    for (const auto& r : peers.Records(method)) {
      M m;
      EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(r.json, &m).ok()) << r.json;
      out.push_back(std::move(m));
    }
    return out;
  }

  testsupport::MonitorPeers peers;
  std::unique_ptr<Cache> cache;
};

// How many lines hold `part`.
inline size_t CountLines(const std::vector<std::string>& lines, std::string_view part) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace vestrel::plugin::statreporter::recordtest

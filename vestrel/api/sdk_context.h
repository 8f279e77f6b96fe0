// One started registry client (SDKContext) and its start-up from a configuration tree
// (InitContextByConfig).
//
// A context owns everything one client is made of: its configuration, value context, connection
// manager, plugin manager (with every plugin instance) and engine. Only the clock task, the five
// loggers and the plugin registrations are shared by the clients of a process.
//
// The getters are safe from any thread while the context lives. Destroy may be called from any
// thread, more than once; only the first call tears the client down, and it returns once every
// task of the client has ended. The context must not be freed while one of its operations runs.
#pragma once

#include <functional>
#include <memory>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/model/value_context.h"

namespace vestrel::config {
class ConfigurationImpl;
}
namespace vestrel::flow {
class Engine;
}
namespace vestrel::plugin {
class Manager;
}

namespace vestrel::api {

class SDKContext {
 public:
  virtual ~SDKContext() = default;
  // The engine first (its task routines), then the plugins (the connector ends the connection
  // manager's tasks), then the connection manager itself; each failure is logged.
  virtual void Destroy() = 0;
  virtual const config::ConfigurationImpl& GetConfig() const = 0;
  virtual flow::Engine* GetEngine() const = 0;
  virtual plugin::Manager* GetPlugins() const = 0;
  virtual const model::ValueContextPtr& GetValueContext() const = 0;
  virtual bool IsDestroyed() const = 0;
};
using SDKContextPtr = std::shared_ptr<SDKContext>;

// The holder of a context (the consumer and provider interfaces).
class SDKOwner {
 public:
  virtual ~SDKOwner() = default;
  virtual SDKContextPtr SDKContext() const = 0;
};

// Registers the client's plugins and plugin settings kinds, once per process. InitContextByConfig
// calls it; a caller calls it before it builds a configuration whose plugin settings it sets.
void RegisterVestrel();

// Builds and starts one client of the tree's client version from `configuration` (defaulted and
// checked here; the context keeps it); the version's loggers, clock and error texts serve it.
// The older version first makes every logger's directory and fails with 1002 "logger init
// error" (each directory that could not be made in the cause) when one cannot be.
// Fails with 1002 "fail to verify input config" for a tree that fails its check
// (nothing is started then but the process-wide clock), with the plugin manager's collected
// error when a plugin or the engine assembly fails, with a plugin's or the engine's own error
// when they fail to start, and with 1003 "InitContextByConfig: fail to handle OnContextStarted
// event" when a subscriber of that event fails. Whatever failed, nothing of the client is left
// running.
cx_common::Result<SDKContextPtr> InitContextByConfig(std::shared_ptr<config::ConfigurationImpl> configuration);

// A start-up seam for tests of the client itself: a step run right after the plugins started and
// before the engine starts, whose error fails the start as the engine's own would.
struct StartOptions {
  std::function<cx_common::Status(flow::Engine&)> beforeEngineStart;
};
cx_common::Result<SDKContextPtr> InitContextByConfig(std::shared_ptr<config::ConfigurationImpl> configuration,
                                                     const StartOptions& options);

}  // namespace vestrel::api

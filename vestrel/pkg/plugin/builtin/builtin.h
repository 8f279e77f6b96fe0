// Fills the process-wide plugin registry: every plugin type's interface and proxy, then the
// plugins. Called by the client's start-up before any client exists; the registry is filled once
// however often it is called, and never by static registrars (a static library would drop them).
#pragma once

#include "vestrel/pkg/plugin/registry.h"

namespace vestrel::plugin::builtin {

// The eleven type layers into `registry` (a test's own, or the process's).
void RegisterTypeLayers(Registry& registry);

// The six built-in routers into `registry` (RegisterVestrelPlugins does it for the process's).
void RegisterRouters(Registry& registry);

// Everything into Registry::Global(), once per process.
void RegisterVestrelPlugins();

}  // namespace vestrel::plugin::builtin

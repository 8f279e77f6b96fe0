// The route client's start-up before `main`: every program linked with this unit (through
// ruvoapi_link_startup in cmake/packages/ruvoapi.cmake) has the global state built and started,
// and its exit step registered, before its own start code runs, whether or not it ever asks for
// a route. It reads nothing but the environment and the agent's files, so it does not depend on
// the order in which other units' statics are built.
#include "ruvoapi/client_state.h"

namespace {

[[maybe_unused]] const bool started = ruvoapi::StartUp();

}  // namespace

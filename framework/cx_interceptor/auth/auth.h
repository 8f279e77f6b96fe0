// The access check of the services that hand out job credentials: a server interceptor that
// serves a call only when it carries the shared service token in its metadata, or, on a
// process that has no token configured, only when it comes from this host (a loopback peer).
// A refused call is answered UNAUTHENTICATED and reaches neither validation nor the handler.
//
// Both sides read the token from their own configuration; the client sends it under
// kTokenMetadataKey with every call. The interceptor is safe for concurrent calls.
#pragma once

#include <string>
#include <string_view>

#include "framework/cx_interceptor/chain.h"

namespace cx_interceptor::auth {

// gRPC metadata keys are lower case.
inline constexpr std::string_view kTokenMetadataKey = "x-service-token";

// Equal texts, in time that depends only on the lengths: a client learns nothing of the token
// from how long a refusal takes.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Whether a gRPC peer text ("ipv4:127.0.0.1:5000", "ipv6:[::1]:5000", "unix:/path") names
// this host. Anything not understood is not loopback.
bool IsLoopbackPeer(std::string_view peer);

// With an empty token, only loopback peers are served.
cx_interceptor::UnaryServerInterceptor UnaryServerInterceptor(std::string token);

// The start-up log line saying which of the two rules holds (the token itself never appears).
std::string Describe(std::string_view token);

}  // namespace cx_interceptor::auth

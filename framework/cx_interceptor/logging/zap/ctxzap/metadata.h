// Call metadata as the request context carries it, without any gRPC header: an ordered
// multimap from lower-case key to value (several values under one key keep their order).
//
// A context carries two kinds: the incoming metadata of the served call, and the outgoing
// metadata that a client call made with the context sends. Maps are shared by reference
// (MDPtr); NewOutgoingContext keeps the very map it is given, while AppendToOutgoingContext
// records its pairs on the child context only, as gRPC's own context metadata does. The gRPC
// layer converts these to and from its own metadata at the call boundary.
//
// The maps are not guarded: they belong to the task serving the call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/cx_common/context.h"

namespace cx_interceptor::logging::zap::ctxzap {

// Ordered by key with lookups by any string view (no key copied to look one up).
using MD = std::multimap<std::string, std::string, std::less<>>;
using MDPtr = std::shared_ptr<MD>;
using KeyValues = std::vector<std::pair<std::string, std::string>>;

std::string LowerKey(std::string_view key);
// The values under `key` (looked up in lower case), in order.
std::vector<std::string> MDGet(const MD& md, std::string_view key);
// Appends the values under the lower-case key.
void MDAppend(MD& md, std::string_view key, const std::vector<std::string>& values);

cx_common::ContextPtr NewIncomingContext(const cx_common::ContextPtr& ctx, MDPtr md);
cx_common::ContextPtr NewOutgoingContext(const cx_common::ContextPtr& ctx, MDPtr md);
// A child whose outgoing metadata also holds `pairs` (keys lower-cased); the map of the
// parent is not changed.
cx_common::ContextPtr AppendToOutgoingContext(const cx_common::ContextPtr& ctx, const KeyValues& pairs);

// Copies of the metadata a context carries; none when it carries none.
std::optional<MD> FromIncomingContext(const cx_common::ContextPtr& ctx);
std::optional<MD> FromOutgoingContext(const cx_common::ContextPtr& ctx);
// The incoming map itself, for readers that only look: null when the context carries none; it
// lives as long as the context.
const MD* IncomingOf(const cx_common::ContextPtr& ctx);
// The incoming map shared, not copied: null when the context carries none.
MDPtr IncomingPtrOf(const cx_common::ContextPtr& ctx);
// The values under `key` that a client call made with `ctx` would send, in the order
// FromOutgoingContext gives them, without copying the map.
std::vector<std::string> OutgoingValues(const cx_common::ContextPtr& ctx, std::string_view key);

}  // namespace cx_interceptor::logging::zap::ctxzap

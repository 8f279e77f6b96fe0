/*
 * Keeps incoming and outgoing call metadata as context values, looked up by lower-case key.
 * Incoming metadata is one shared map; outgoing metadata is a shared map plus a list of pairs
 * appended by child contexts, and readers merge the two with the map's values first under each
 * key. Maps passed to the New functions are stored as given, so their keys must already be lower
 * case to be found.
 */
#include "framework/cx_interceptor/logging/zap/ctxzap/metadata.h"


namespace cx_interceptor::logging::zap::ctxzap {
namespace {

constexpr std::string_view kIncomingKey = "cx.grpc.incoming-md";
constexpr std::string_view kOutgoingKey = "cx.grpc.outgoing-md";

struct Outgoing {
  // Null when pairs were appended to a context that had no outgoing map; readers check for it.
  MDPtr md;
  // Keys are lower-cased on entry, so OutgoingValues can compare them directly.
  KeyValues added;
};

}  // namespace

namespace {
bool HasUpper(std::string_view key) {
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}
}  // namespace

// Metadata keys are ASCII; only A-Z change, as in the C locale.
std::string LowerKey(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> MDGet(const MD& md, std::string_view key) {
  std::vector<std::string> out;
  // Declared outside the branch because key may point into it during the lookup.
  std::string lowered;
  if (HasUpper(key)) {
    lowered = LowerKey(key);
    key = lowered;
  }
  auto [b, e] = md.equal_range(key);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

void MDAppend(MD& md, std::string_view key, const std::vector<std::string>& values) {
  std::string k = LowerKey(key);
  // A multimap inserts behind equal keys, which keeps the values in order.
  for (const auto& v : values) md.emplace(k, v);
}

cx_common::ContextPtr NewIncomingContext(const cx_common::ContextPtr& ctx, MDPtr md) {
  if (!ctx) return ctx;
  return cx_common::WithValue(ctx, std::string(kIncomingKey), std::move(md));
}

cx_common::ContextPtr NewOutgoingContext(const cx_common::ContextPtr& ctx, MDPtr md) {
  if (!ctx) return ctx;
  // Starts with no appended pairs, so those recorded on ctx earlier are not visible through the
  // child.
  return cx_common::WithValue(ctx, std::string(kOutgoingKey), Outgoing{std::move(md), {}});
}

cx_common::ContextPtr AppendToOutgoingContext(const cx_common::ContextPtr& ctx, const KeyValues& pairs) {
  if (!ctx) return ctx;
  Outgoing next;
  // Copies the map pointer and the pair list: in-place changes to the map still show in the child,
  // while pairs appended here stay off the parent and its other children.
  if (const auto* cur = ctx->ValueAs<Outgoing>(kOutgoingKey); cur != nullptr) next = *cur;
  for (const auto& [k, v] : pairs) next.added.emplace_back(LowerKey(k), v);
  return cx_common::WithValue(ctx, std::string(kOutgoingKey), std::move(next));
}

const MD* IncomingOf(const cx_common::ContextPtr& ctx) {
  if (!ctx) return nullptr;
  const auto* md = ctx->ValueAs<MDPtr>(kIncomingKey);
  return md == nullptr ? nullptr : md->get();
}

MDPtr IncomingPtrOf(const cx_common::ContextPtr& ctx) {
  if (!ctx) return nullptr;
  const auto* md = ctx->ValueAs<MDPtr>(kIncomingKey);
  return md == nullptr ? nullptr : *md;
}

std::vector<std::string> OutgoingValues(const cx_common::ContextPtr& ctx, std::string_view key) {
  if (!ctx) return {};
  const auto* out = ctx->ValueAs<Outgoing>(kOutgoingKey);
  if (out == nullptr) return {};
  std::string lowered;
  if (HasUpper(key)) {
    lowered = LowerKey(key);
    key = lowered;
  }
  std::vector<std::string> values = out->md ? MDGet(*out->md, key) : std::vector<std::string>{};
  for (const auto& [k, v] : out->added) {
    if (k == key) values.push_back(v);
  }
  return values;
}

std::optional<MD> FromIncomingContext(const cx_common::ContextPtr& ctx) {
  const MD* md = IncomingOf(ctx);
  if (md == nullptr) return std::nullopt;
  return *md;
}

std::optional<MD> FromOutgoingContext(const cx_common::ContextPtr& ctx) {
  if (!ctx) return std::nullopt;
  const auto* out = ctx->ValueAs<Outgoing>(kOutgoingKey);
  if (out == nullptr) return std::nullopt;
  MD md;
  if (out->md) md = *out->md;
  // Appended values land behind the map's: a=1 plus an appended a=2 reads 1, 2.
  for (const auto& [k, v] : out->added) md.emplace(k, v);
  return md;
}

}  // namespace cx_interceptor::logging::zap::ctxzap

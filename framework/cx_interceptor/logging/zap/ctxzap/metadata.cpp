#include "framework/cx_interceptor/logging/zap/ctxzap/metadata.h"

#include <cctype>

namespace cx_interceptor::logging::zap::ctxzap {
namespace {

constexpr std::string_view kIncomingKey = "cx.grpc.incoming-md";
constexpr std::string_view kOutgoingKey = "cx.grpc.outgoing-md";

struct Outgoing {
  MDPtr md;
  KeyValues added;
};

}  // namespace

std::string LowerKey(std::string_view key) {
  std::string out(key);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> MDGet(const MD& md, std::string_view key) {
  std::vector<std::string> out;
  auto [b, e] = md.equal_range(LowerKey(key));
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

void MDAppend(MD& md, std::string_view key, const std::vector<std::string>& values) {
  std::string k = LowerKey(key);
  for (const auto& v : values) md.emplace(k, v);
}

cx_common::ContextPtr NewIncomingContext(const cx_common::ContextPtr& ctx, MDPtr md) {
  if (!ctx) return ctx;
  return cx_common::WithValue(ctx, std::string(kIncomingKey), std::move(md));
}

cx_common::ContextPtr NewOutgoingContext(const cx_common::ContextPtr& ctx, MDPtr md) {
  if (!ctx) return ctx;
  return cx_common::WithValue(ctx, std::string(kOutgoingKey), Outgoing{std::move(md), {}});
}

cx_common::ContextPtr AppendToOutgoingContext(const cx_common::ContextPtr& ctx, const KeyValues& pairs) {
  if (!ctx) return ctx;
  Outgoing next;
  if (const auto* cur = ctx->ValueAs<Outgoing>(kOutgoingKey); cur != nullptr) next = *cur;
  for (const auto& [k, v] : pairs) next.added.emplace_back(LowerKey(k), v);
  return cx_common::WithValue(ctx, std::string(kOutgoingKey), std::move(next));
}

const MD* IncomingOf(const cx_common::ContextPtr& ctx) {
  if (!ctx) return nullptr;
  const auto* md = ctx->ValueAs<MDPtr>(kIncomingKey);
  return md == nullptr ? nullptr : md->get();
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
  for (const auto& [k, v] : out->added) md.emplace(k, v);
  return md;
}

}  // namespace cx_interceptor::logging::zap::ctxzap

/*
 * Stores request tags in a context and reads them back, with one shared no-op object as the
 * fallback.
 */
#include "framework/cx_interceptor/tags/tags.h"

namespace cx_interceptor::tags {
namespace {

constexpr std::string_view kTagsKey = "cx_interceptor.tags";

}  // namespace

const std::shared_ptr<const Tags>& NoopTags() {
  static const auto* tags = new std::shared_ptr<const Tags>(std::make_shared<noopTags>());
  return *tags;
}

cx_common::ContextPtr SetInContext(const cx_common::ContextPtr& ctx, std::shared_ptr<const Tags> tags) {
  if (!ctx) return ctx;
  return cx_common::WithValue(ctx, std::string(kTagsKey), std::move(tags));
}

std::shared_ptr<const Tags> Extract(const cx_common::ContextPtr& ctx) {
  if (ctx) {
    // ValueAs may find an entry that holds an empty pointer; checking both keeps Extract's result
    // non-null for callers.
    if (const auto* t = ctx->ValueAs<std::shared_ptr<const Tags>>(kTagsKey); t != nullptr && *t) return *t;
  }
  return NoopTags();
}

}  // namespace cx_interceptor::tags

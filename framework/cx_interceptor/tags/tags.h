// Request tags: values a context may carry for the call's log fields. The only implementation
// is the no-op one, and nothing in the services puts tags into a context, so the tag fields of
// every record are empty; the interface stays so that the request context reads them the same
// way once a real implementation exists.
//
// The shared NoopTags is immutable and safe for concurrent use.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "framework/cx_common/context.h"

namespace cx_interceptor::tags {

class Tags {
 public:
  virtual ~Tags() = default;
  virtual bool Has(const std::string& key) const = 0;
  // Returns the tags to use from now on (the no-op tags return themselves, unchanged).
  virtual std::shared_ptr<const Tags> Set(const std::string& key, const std::string& value) const = 0;
  virtual std::map<std::string, std::string> Values() const = 0;
};

class noopTags final : public Tags, public std::enable_shared_from_this<noopTags> {
 public:
  bool Has(const std::string&) const override { return false; }
  std::shared_ptr<const Tags> Set(const std::string&, const std::string&) const override { return shared_from_this(); }
  std::map<std::string, std::string> Values() const override { return {}; }
};

const std::shared_ptr<const Tags>& NoopTags();

// A child of `ctx` carrying `tags` under this package's key.
cx_common::ContextPtr SetInContext(const cx_common::ContextPtr& ctx, std::shared_ptr<const Tags> tags);
// The tags of `ctx`, or NoopTags when it carries none.
std::shared_ptr<const Tags> Extract(const cx_common::ContextPtr& ctx);

}  // namespace cx_interceptor::tags

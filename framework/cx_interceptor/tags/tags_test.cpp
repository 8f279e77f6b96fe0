/*
 * Checks that the no-op tags ignore writes and that Extract finds stored tags or falls back to the
 * no-op object. Pointer comparisons prove that the shared instance itself comes back, not an equal
 * copy.
 */
#include "framework/cx_interceptor/tags/tags.h"

#include <gtest/gtest.h>

namespace cx_interceptor::tags {
namespace {

// A working implementation is needed here because the no-op tags could not show whether Extract
// found the stored object. Set leaves the original unchanged and returns a modified copy.
class MapTags final : public Tags {
 public:
  explicit MapTags(std::map<std::string, std::string> v) : v_(std::move(v)) {}
  bool Has(const std::string& key) const override { return v_.count(key) > 0; }
  std::shared_ptr<const Tags> Set(const std::string& key, const std::string& value) const override {
    auto copy = v_;
    copy[key] = value;
    return std::make_shared<MapTags>(copy);
  }
  std::map<std::string, std::string> Values() const override { return v_; }

 private:
  std::map<std::string, std::string> v_;
};

TEST(Tags, NoopTagsIgnoreEverything) {
  const auto& noop = NoopTags();
  auto after = noop->Set("k", "v");
  EXPECT_EQ(after.get(), noop.get());
  EXPECT_FALSE(after->Has("k"));
  EXPECT_TRUE(after->Values().empty());
}

TEST(Tags, ExtractFindsTagsOrFallsBackToNoop) {
  auto plain = cx_common::Background();
  EXPECT_EQ(Extract(plain).get(), NoopTags().get());
  EXPECT_EQ(Extract(nullptr).get(), NoopTags().get());
  auto tagged = SetInContext(plain, std::make_shared<MapTags>(std::map<std::string, std::string>{{"a", "1"}}));
  // Looking up through a derived context shows that tags are inherited from the parent.
  auto [child, cancel] = cx_common::WithCancel(tagged);
  EXPECT_TRUE(Extract(child)->Has("a"));
  EXPECT_EQ(Extract(child)->Values().at("a"), "1");
  cancel();
  // An empty pointer under the key counts as no tags.
  auto empty = SetInContext(plain, nullptr);
  EXPECT_EQ(Extract(empty).get(), NoopTags().get());
}

}  // namespace
}  // namespace cx_interceptor::tags

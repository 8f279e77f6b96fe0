#include "sources/ks3/ks3.h"

#include <gtest/gtest.h>

namespace sources::ks3 {
namespace {

// The service signs the key in the URL's encoding.
TEST(KS3Scheme, ResourceOfAKey) {
  EXPECT_EQ(common::HeaderResource(KS3Scheme(), "b", "dir/a b+.txt"), "/b/dir/a%20b%2B.txt");
}

TEST(KS3Regions, EachEndpointFindsItsRegion) {
  ASSERT_EQ(endpoint2region().size(), region2Endpoint().size());
  for (const auto& [region, endpoint] : region2Endpoint()) EXPECT_EQ(endpoint2region().at(endpoint), region);
}

}  // namespace
}  // namespace sources::ks3

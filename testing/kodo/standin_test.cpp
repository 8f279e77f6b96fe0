#include "testing/kodo/standin.h"

#include <gtest/gtest.h>

namespace testing_kodo {
namespace {

// The published access-token and entry examples of the service's documentation and SDK tests.
TEST(KodoStandin, ItsOwnCheckerReproducesThePublishedTokens) {
  // A request to "http://www.qiniu.com?go=1" without a form body: path "" and query "go=1".
  EXPECT_EQ(QBoxToken("abcdefghklmnopq", "1234567890", "?go=1"), "QBox abcdefghklmnopq:cFyRVoWrE3IugPIMP5YJFTO-O-Y=");
  std::string bucket, key;
  ASSERT_TRUE(DecodeEntry("ZGVtbzoyMDEzLTAyLTA5LTA3LTM5LTIwLmpwZw==", bucket, key));
  EXPECT_EQ(bucket, "demo");
  EXPECT_EQ(key, "2013-02-09-07-39-20.jpg");
  ASSERT_TRUE(DecodeEntry("ZGVtbzoyMDEzLTAyLTA5LTA3LTM5LTIwLmpwZw", bucket, key));  // padding left out
  EXPECT_EQ(key, "2013-02-09-07-39-20.jpg");
  EXPECT_FALSE(DecodeEntry("bm9jb2xvbg==", bucket, key));  // "nocolon"
}

}  // namespace
}  // namespace testing_kodo

#include "sources/kodo/kodo.h"

#include <gtest/gtest.h>

#include "sources/kodo/storage.h"

namespace sources::kodo {
namespace {

// The client's signing against the published examples, which the stand-in's checker reproduces
// on its own (testing/kodo).
TEST(KodoSigning, ManagementTokenAndEntryKnownAnswers) {
  Mac mac{"abcdefghklmnopq", "1234567890"};
  EXPECT_EQ(mac.SignRequest("?go=1"), "QBox abcdefghklmnopq:cFyRVoWrE3IugPIMP5YJFTO-O-Y=");
  EXPECT_EQ(EncodedEntryURI("demo", "2013-02-09-07-39-20.jpg"), "ZGVtbzoyMDEzLTAyLTA5LTA3LTM5LTIwLmpwZw==");
}

// The published private-URL example of the Kodo download token.
TEST(KodoSigning, SignsThePublishedPrivateUrlExample) {
  EXPECT_EQ(SignPrivateUrl("abcdefghklmnopq", "1234567890", "http://www.qiniu.com?go=1", 1234571490),
            "http://www.qiniu.com?go=1&e=1234571490&token=abcdefghklmnopq:8vzBeLZ9W3E4kbBLFLW0Xe0u7v4=");
  // Without a query of its own, the deadline opens one.
  EXPECT_TRUE(SignPrivateUrl("a", "b", "http://cdn.example.com/k", 5).starts_with("http://cdn.example.com/k?e=5&token=a:"));
  // Base64's "+" and "/" are written URL-safe.
  EXPECT_EQ(UrlSafeBase64("\xfb\xff"), "-_8=");
}

}  // namespace
}  // namespace sources::kodo

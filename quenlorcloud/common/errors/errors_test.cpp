/*
 * Pins down the error text, the round trip of an error's fields through cx_common::Error, and the
 * masking and cutting of answer bodies. Both tests are driven by tables of inputs with their exact
 * expected output, followed by single checks for the cases that do not fit the table.
 */
#include "quenlorcloud/common/errors/errors.h"

#include <gtest/gtest.h>

namespace quenlorcloud::common::errors {
namespace {

TEST(SDKErrorTest, TextWithAndWithoutRequestIdRoundTrips) {
  struct Case {
    QuenlorCloudSDKError e;
    std::string text;
  } cases[] = {
      {{"InvalidParameter", "bad JobId", "req-1"}, "[QuenlorCloudSDKError] Code=InvalidParameter, Message=bad JobId, RequestId=req-1"},
      {{"ClientError.NetworkError", "Fail to get response because x", ""},
       "[QuenlorCloudSDKError] Code=ClientError.NetworkError, Message=Fail to get response because x"},
      {{"C", "a, Message=b, with commas", "r"}, "[QuenlorCloudSDKError] Code=C, Message=a, Message=b, with commas, RequestId=r"},
      // A message that reads like a request id, and a request id that holds blanks.
      {{"C", "see, RequestId=x", ""}, "[QuenlorCloudSDKError] Code=C, Message=see, RequestId=x"},
      {{"C", "m", "id with blanks"}, "[QuenlorCloudSDKError] Code=C, Message=m, RequestId=id with blanks"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.Error(), c.text);
    cx_common::Error err = c.e.ToError();
    EXPECT_EQ(err.Text(), c.text);
    auto back = AsSDKError(err);
    // ASSERT, not EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(back.has_value()) << c.text;
    // Comparing the fields matters because the text is ambiguous: message "see, RequestId=x"
    // without an id prints the same as message "see" with id "x".
    EXPECT_EQ(*back, c.e) << c.text;
  }
  EXPECT_FALSE(AsSDKError(cx_common::Error("plain")).has_value());
  // Only an error made by ToError is one, not one that reads like it.
  EXPECT_FALSE(AsSDKError(cx_common::Error("[QuenlorCloudSDKError] Code=X, Message=y")).has_value());
  // Wrapping hides the detail: AsSDKError looks at the outer error, so callers have to read the
  // fields before adding context.
  EXPECT_FALSE(AsSDKError(cx_common::Error::Wrap("call", QuenlorCloudSDKError{"X", "y", ""}.ToError())).has_value());
}

TEST(SafeBodyTest, MasksSecretMembersAlsoInBrokenJson) {
  // The cases cover an escaped quote inside a secret, blanks around the colon, a value that merely
  // equals a secret name, and a body that breaks off inside a secret, where the mask gets a
  // closing quote but the missing brace is not added.
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"TmpSecretKey":"abc","TmpSecretId":"id1"})", R"({"TmpSecretKey":"******","TmpSecretId":"id1"})"},
      {R"({"a":{"SessionToken" : "t\"ok"},"Token":"x"})", R"({"a":{"SessionToken" : "******"},"Token":"******"})"},
      {R"({"SrcSecretKey":"broken-off-in-the-midd)", R"({"SrcSecretKey":"******")"},
      {R"({"SecretKey":12,"note":"SecretKey"})", R"({"SecretKey":12,"note":"SecretKey"})"},
      {"not json at all", "not json at all"},
      {R"(["Token","x"])", R"(["Token","x"])"},  // a list element is no member name
  };
  for (const auto& c : cases) EXPECT_EQ(SafeBody(c.body), c.want) << c.body;
  // 600 bytes are cut to 512 and the marker follows, so the result is longer than the limit.
  EXPECT_EQ(SafeBody(std::string(600, 'a'), 512), std::string(512, 'a') + "...(truncated)");
  EXPECT_EQ(SafeBody("short", 512), "short");
}

}  // namespace
}  // namespace quenlorcloud::common::errors

/*
 * Pins the exact text of collected errors and how they behave when nested, prefixed or used as the
 * cause of a client error. Most tests build a CollectedError, pass it through ToError or Prefix,
 * and then check text, size or kind.
 */
#include "vestrel/pkg/model/collected_error.h"

#include <gtest/gtest.h>

#include "vestrel/pkg/model/error.h"

namespace vestrel::model {
namespace {

using cx_common::Error;

TEST(CollectedError, TextByteForByte) {
  CollectedError one;
  one.Append(Error("m"));
  EXPECT_EQ(one.Text(), "1 error occurred:\n\t* m\n\n");

  CollectedError three;
  three.Append(Error("a"));
  three.Append(std::string("b"));
  // A failed Status adds its error, so this reads the same as the two forms above.
  three.Append(cx_common::Status(cx_common::Fail("c")));
  three.Append(cx_common::Ok());  // adds nothing
  EXPECT_EQ(three.Size(), 3u);
  EXPECT_EQ(three.Text(), "3 errors occurred:\n\t* a\n\t* b\n\t* c\n\n");

  CollectedError none;
  EXPECT_TRUE(none.Empty());
  EXPECT_EQ(none.Text(), "");
  EXPECT_EQ(none.ToError(), std::nullopt);
  EXPECT_TRUE(none.ToStatus().has_value());
}

TEST(CollectedError, NestedErrorsAreFlattened) {
  CollectedError inner;
  inner.Append(Error("x"));
  inner.Append(Error("y"));
  CollectedError outer;
  outer.Append(Error("w"));
  // The two inner failures take the place of the one error, giving w, x, y, z and a count of 4,
  // not 3.
  outer.Append(*inner.ToError());
  outer.Append(Error("z"));
  EXPECT_EQ(outer.Text(), "4 errors occurred:\n\t* w\n\t* x\n\t* y\n\t* z\n\n");
  outer.Append(outer);  // appending itself doubles the list
  EXPECT_EQ(outer.Size(), 8u);
}

TEST(CollectedError, PrefixedFailures) {
  CollectedError errs;
  // Prefix puts only a space between the two texts; a colon has to be part of the prefix, as in
  // "global.api:" below.
  errs.Append(Prefix(Error("bad path"), "fail to create default base logger zaplog"));
  EXPECT_EQ(errs.Text(), "1 error occurred:\n\t* fail to create default base logger zaplog bad path\n\n");

  CollectedError inner;
  inner.Append(Error("p"));
  inner.Append(Error("q"));
  Error prefixed = Prefix(*inner.ToError(), "global.api:");
  ASSERT_NE(CollectedError::Of(prefixed), nullptr) << "a prefixed collected error stays one";
  EXPECT_EQ(prefixed.Message(), "2 errors occurred:\n\t* global.api: p\n\t* global.api: q\n\n");
  CollectedError all;
  all.Append(Error("first"));
  // Still recognised as collected, so the count becomes 1 + 2 = 3.
  all.Append(prefixed);
  EXPECT_EQ(all.Text(), "3 errors occurred:\n\t* first\n\t* global.api: p\n\t* global.api: q\n\n");
}

TEST(CollectedError, AsCauseOfAClientError) {
  CollectedError errs;
  errs.Append(Error("RotateOutputPath is required"));
  Error e = NewSDKError(ErrCodeAPIInvalidConfig, errs.ToError(), "fail");
  EXPECT_EQ(e.Message(),
            "vestrel-cpp version: 2.5.12, Vestrel-1002(ErrCodeAPIInvalidConfig): fail, cause: 1 error occurred:\n\t* "
            "RotateOutputPath is required\n\n");
  // The cause keeps its detail inside the client error, so the single failures can still be read
  // back.
  const Error* cause = AsSDKError(e)->Cause();
  ASSERT_NE(cause, nullptr);
  ASSERT_NE(CollectedError::Of(*cause), nullptr);
  EXPECT_EQ(CollectedError::Of(*cause)->Size(), 1u);
}

TEST(CollectedError, KindIsTheFirstFailures) {
  CollectedError errs;
  errs.Append(Error(cx_common::ErrorKind::kInvalidArgument, "a"));
  errs.Append(Error(cx_common::ErrorKind::kNotFound, "b"));
  // The order of appending decides: the later kNotFound does not replace the first kind.
  EXPECT_EQ(errs.ToError()->Kind(), cx_common::ErrorKind::kInvalidArgument);
  EXPECT_FALSE(errs.ToStatus().has_value());
}

}  // namespace
}  // namespace vestrel::model
